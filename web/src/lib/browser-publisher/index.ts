// The in-browser publisher, loaded on demand by the studio page outside the desktop window.

import type { PublisherConfig } from '../publisher/types';
import { defaultDeps } from './deps';
import { BrowserPublisher } from './publisher';

export function createBrowserPublisher(config: PublisherConfig): BrowserPublisher {
	return new BrowserPublisher(config, defaultDeps(config));
}
