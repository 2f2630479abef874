import { PendingScreen } from './screen-frame';

export class InboxScreen extends PendingScreen {
  readonly heading = 'Inbox';
}
customElements.define('zx-inbox-screen', InboxScreen);
