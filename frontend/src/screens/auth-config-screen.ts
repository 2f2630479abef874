import { PendingScreen } from './screen-frame';

export class AuthConfigScreen extends PendingScreen {
  readonly heading = 'Auth Config';
}
customElements.define('zx-auth-config-screen', AuthConfigScreen);
