import { PendingScreen } from './screen-frame';

export class UpdatesScreen extends PendingScreen {
  readonly heading = 'Updates';
}
customElements.define('zx-updates-screen', UpdatesScreen);
