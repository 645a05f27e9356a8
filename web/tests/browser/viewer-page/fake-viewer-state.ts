// What the test reaches from outside the page: the fake sessions and the gate of the session module.
import type { ViewerConfig, ViewerSnapshot } from '../../../src/lib/viewer/session';

export interface FakeTrack {
	readonly id: string;
	readonly source: string;
	readonly kind: string;
}

export interface FakeSession {
	readonly config: ViewerConfig;
	/** every call the page made, in order */
	readonly calls: string[];
	/** the elements handed to attachVideo and attachAudio */
	readonly attached: { kind: 'video' | 'audio'; element: HTMLMediaElement }[];
	listeners(): number;
	/** emits a snapshot: the given fields over the last one */
	emit(fields: Partial<ViewerSnapshot>): void;
	/** settles the pending enableAudio calls; audioBlocked stays as it is unless given */
	finishEnableAudio(audioBlocked?: boolean): void;
}

export interface ViewerHarness {
	sessions: FakeSession[];
	tracks: Record<string, FakeTrack>;
	/** the session module's evaluation waits for this gate; rejecting it makes its import fail */
	openModule(): void;
	failModule(): void;
	leave(): void;
	mounted: boolean;
}

let open!: () => void;
let fail!: (error: Error) => void;
export const moduleGate = new Promise<void>((resolve, reject) => {
	open = resolve;
	fail = reject;
});

export const viewerHarness: ViewerHarness = {
	sessions: [],
	tracks: {
		video: { id: 'video-1', source: 'screen_share', kind: 'video' },
		video2: { id: 'video-2', source: 'screen_share', kind: 'video' },
		audio: { id: 'audio-1', source: 'screen_share_audio', kind: 'audio' }
	},
	openModule: () => open(),
	failModule: () => fail(new Error('the session module could not be fetched')),
	leave: () => {},
	mounted: false
};

// Opened at once unless the address asks to hold it.
if (!new URLSearchParams(location.search).has('hold')) open();

(window as unknown as { __viewer: ViewerHarness }).__viewer = viewerHarness;
