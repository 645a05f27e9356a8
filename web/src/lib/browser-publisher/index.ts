// The in-browser publisher has not been built yet. Until it is, the studio outside the desktop window
// gets a publisher that stays "idle", so its start button reads "Preparando…" and nothing is sent.

import type { Publisher, PublisherConfig, StudioSnapshot, SnapshotListener } from '../publisher/types';
import { ListenerSet } from '../publisher/types';
import { loadCalibration } from '../calibration';

export function createBrowserPublisher(config: PublisherConfig): Publisher {
	const listeners = new ListenerSet<StudioSnapshot>();
	const snapshot: StudioSnapshot = Object.freeze({
		state: 'idle',
		error: null,
		grantedQuality: null,
		stats: null,
		viewers: 0,
		audio: 'off',
		liveSince: null,
		switching: false,
		belowFloor: false,
		codec: null,
		displaySurface: null,
		pageHidden: false,
		captureFpsWhenVisible: null,
		calibration: loadCalibration(config.mode),
		hardwareEncoder: null
	});
	return {
		subscribe(listener: SnapshotListener) {
			const remove = listeners.add(listener);
			listener(snapshot);
			return remove;
		},
		prepare: async () => {},
		start: async () => {},
		stop: async () => {},
		switchSource: async () => {}
	};
}
