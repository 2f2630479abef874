import { PendingScreen } from './screen-frame';

export class ServicesScreen extends PendingScreen {
  readonly heading = 'Services';
}
customElements.define('zx-services-screen', ServicesScreen);
