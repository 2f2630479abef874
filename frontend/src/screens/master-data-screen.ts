import { PendingScreen } from './screen-frame';

export class MasterDataScreen extends PendingScreen {
  readonly heading = 'Master data';
}
customElements.define('zx-master-data-screen', MasterDataScreen);
