import { PendingScreen } from './screen-frame';

export class SoftwareScreen extends PendingScreen {
  readonly heading = 'Software';
}
customElements.define('zx-software-screen', SoftwareScreen);
