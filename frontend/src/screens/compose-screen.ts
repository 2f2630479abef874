import { PendingScreen } from './screen-frame';

export class ComposeScreen extends PendingScreen {
  readonly heading = 'Compose';
}
customElements.define('zx-compose-screen', ComposeScreen);
