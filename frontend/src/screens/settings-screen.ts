import { PendingScreen } from './screen-frame';

export class SettingsScreen extends PendingScreen {
  readonly heading = 'Settings';
}
customElements.define('zx-settings-screen', SettingsScreen);
