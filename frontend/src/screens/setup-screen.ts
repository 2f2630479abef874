import { PendingScreen } from './screen-frame';

export class SetupScreen extends PendingScreen {
  readonly heading = 'Setup';
}
customElements.define('zx-setup-screen', SetupScreen);
