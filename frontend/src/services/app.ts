import { CommandGateway } from '../gateway/command-gateway';
import { ConnectionService } from './connection';
import { NotificationService } from './notifications';

// The page's one instance of each service; screens import them from here.
export const connection = new ConnectionService();
export const notifications = new NotificationService();
export const gateway = new CommandGateway(connection, notifications);
