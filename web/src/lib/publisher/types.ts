// The contract both publishers serve and the snapshot through which the studio page sees them.

import type { CalibrationRecord } from '../calibration';
import type { Mode } from '../profiles';
import type { StatsSample } from '../stats';

export type PublisherState =
	| 'idle'
	| 'preparing'
	| 'ready'
	| 'choosing-source'
	| 'connecting'
	| 'publishing'
	| 'live'
	| 'reconnecting'
	| 'stopping'
	| 'ended'
	| 'error';

export interface FriendlyError {
	title: string;
	detail: string;
	retryable: boolean;
	benign: boolean;
}

export interface StudioSnapshot {
	state: PublisherState;
	error: FriendlyError | null;
	grantedQuality: string | null;
	stats: StatsSample | null;
	viewers: number;
	audio: 'active' | 'unavailable' | 'off';
	liveSince: number | null;
	switching: boolean;
	belowFloor: boolean;
	codec: string | null;
	displaySurface: 'monitor' | 'window' | 'browser' | null;
	pageHidden: boolean;
	captureFpsWhenVisible: number | null;
	calibration: CalibrationRecord | null;
	hardwareEncoder: boolean | null;
}

export interface PublisherConfig {
	slug: string;
	ownerSecret: string;
	appUrl?: string;
	livekitUrl: string;
	mode: Mode;
	fps?: number;
	degradation?: string;
	maxBitrateBps?: number;
	audioRequested?: boolean;
	windowId?: number | null;
	simulcastEnabled?: boolean;
	statsIntervalMs?: number;
}

export type SnapshotListener = (snapshot: StudioSnapshot) => void;

export interface Publisher {
	subscribe(listener: SnapshotListener): () => void;
	prepare(): Promise<void>;
	start(windowId?: number | null): Promise<void>;
	stop(): Promise<void>;
	switchSource(windowId?: number | null): Promise<void>;
}

/** Listeners in first-subscription order; a listener added twice is held once. */
export class ListenerSet<T> {
	readonly #listeners = new Set<(value: T) => void>();

	add(listener: (value: T) => void): () => void {
		this.#listeners.add(listener);
		return () => {
			this.#listeners.delete(listener);
		};
	}

	deliver(value: T): void {
		for (const listener of [...this.#listeners]) listener(value);
	}
}
