// Stands in for the viewer session module that the page loads on demand: sessions that record what
// the page asks of them and emit whatever snapshot the test gives them.
import type { ViewerConfig, ViewerListener, ViewerSnapshot } from '../../../src/lib/viewer/session';
import { moduleGate, viewerHarness, type FakeSession } from './fake-viewer-state';

await moduleGate;

class Session implements FakeSession {
	readonly calls: string[] = [];
	readonly attached: { kind: 'video' | 'audio'; element: HTMLMediaElement }[] = [];
	#listeners = new Set<ViewerListener>();
	#pendingAudio: (() => void)[] = [];
	#snapshot: ViewerSnapshot = {
		state: 'loading',
		title: null,
		mode: null,
		reason: null,
		videoTrack: null,
		audioTrack: null,
		audioBlocked: false,
		stats: null
	};

	constructor(readonly config: ViewerConfig) {}

	get state() {
		return this.#snapshot.state;
	}
	getSnapshot() {
		return this.#snapshot;
	}
	subscribe(listener: ViewerListener) {
		this.calls.push('subscribe');
		this.#listeners.add(listener);
		listener(this.#snapshot);
		return () => {
			this.calls.push('unsubscribe');
			this.#listeners.delete(listener);
		};
	}
	listeners() {
		return this.#listeners.size;
	}
	async load() {
		this.calls.push('load');
	}
	enableAudio() {
		this.calls.push('enableAudio');
		return new Promise<void>((resolve) => this.#pendingAudio.push(resolve));
	}
	finishEnableAudio(audioBlocked?: boolean) {
		// as the LiveKit client does: starting the sound unmutes the elements it plays in
		for (const { element } of this.attached) element.muted = false;
		if (audioBlocked !== undefined) this.emit({ audioBlocked });
		for (const resolve of this.#pendingAudio.splice(0)) resolve();
		this.calls.push('enableAudio done');
	}
	attachVideo(element: HTMLMediaElement) {
		this.calls.push('attachVideo');
		this.attached.push({ kind: 'video', element });
	}
	attachAudio(element: HTMLMediaElement) {
		this.calls.push('attachAudio');
		// as the LiveKit client does: an element that plays a sound track is unmuted
		element.muted = false;
		this.attached.push({ kind: 'audio', element });
	}
	async destroy() {
		this.calls.push('destroy');
	}
	emit(fields: Partial<ViewerSnapshot>) {
		this.#snapshot = { ...this.#snapshot, ...fields };
		for (const listener of this.#listeners) listener(this.#snapshot);
	}
}

export function createBrowserViewer(config: ViewerConfig) {
	const session = new Session(config);
	viewerHarness.sessions.push(session);
	return session;
}
