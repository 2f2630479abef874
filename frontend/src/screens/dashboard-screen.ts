import { PendingScreen } from './screen-frame';

export class DashboardScreen extends PendingScreen {
  readonly heading = 'Dashboard';
}
customElements.define('zx-dashboard-screen', DashboardScreen);
