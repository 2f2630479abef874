import { PendingScreen } from './screen-frame';

export class AlertsScreen extends PendingScreen {
  readonly heading = 'Alerts';
}
customElements.define('zx-alerts-screen', AlertsScreen);
