import { PendingScreen } from './screen-frame';

export class LogsScreen extends PendingScreen {
  readonly heading = 'Logs';
}
customElements.define('zx-logs-screen', LogsScreen);
