import { PendingScreen } from './screen-frame';

export class RemoteShellScreen extends PendingScreen {
  readonly heading = 'Remote shell';
}
customElements.define('zx-remote-shell-screen', RemoteShellScreen);
