import { PendingScreen } from './screen-frame';

export class BackupsScreen extends PendingScreen {
  readonly heading = 'Backups';
}
customElements.define('zx-backups-screen', BackupsScreen);
