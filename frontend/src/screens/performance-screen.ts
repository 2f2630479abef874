import { PendingScreen } from './screen-frame';

export class PerformanceScreen extends PendingScreen {
  readonly heading = 'Performance';
}
customElements.define('zx-performance-screen', PerformanceScreen);
