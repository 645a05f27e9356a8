// A fake LiveKit room and remote tracks for the viewer session's tests.

import type { StatsReportLike } from '../stats';
import type { ViewerDeps, ViewerRoom, ViewerTrack } from '../viewer/session';
import { deferred, type Deferred } from './deferred';

type Handler = (...args: never[]) => void;

export { deferred, type Deferred } from './deferred';

/** Lets every pending promise callback run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class FakeRoom implements ViewerRoom {
	readonly calls: string[] = [];
	readonly handlers = new Map<string, Handler>();
	canPlaybackAudio = true;
	/** how the next connect ends; pending until the test settles it when left unset */
	connectOutcome: Deferred<void> = deferred();
	startAudioOutcome: (() => Promise<void>) | null = null;
	disconnectFails = false;
	connectedWith: [string, string] | null = null;

	on(event: string, handler: Handler) {
		this.calls.push(`on ${event}`);
		this.handlers.set(event, handler);
		return this;
	}

	off(event: string, handler: Handler) {
		this.calls.push(`off ${event}`);
		if (this.handlers.get(event) === handler) this.handlers.delete(event);
		return this;
	}

	connect(url: string, token: string) {
		this.calls.push('connect');
		this.connectedWith = [url, token];
		return this.connectOutcome.promise;
	}

	// As the real client: a disconnect during the join makes the join fail.
	async disconnect() {
		this.calls.push('disconnect');
		this.connectOutcome.reject(new Error('disconnected during the join'));
		if (this.disconnectFails) throw new Error('disconnect failed');
	}

	async startAudio() {
		this.calls.push('startAudio');
		if (this.startAudioOutcome) return this.startAudioOutcome();
		this.canPlaybackAudio = true;
	}

	/** Calls the registered handler, as the client does for a room event. */
	emit(event: string, ...args: unknown[]) {
		(this.handlers.get(event) as ((...a: unknown[]) => void) | undefined)?.(...args);
	}
}

export interface FakeTrack extends ViewerTrack {
	attached: HTMLMediaElement[];
	detached: number;
	reports: number;
}

export function fakeTrack(
	source: string,
	kind: string,
	options: { receiver?: unknown; stats?: boolean; report?: () => StatsReportLike | null } = {}
): FakeTrack {
	const track: FakeTrack = {
		source,
		kind,
		receiver: options.receiver,
		attached: [],
		detached: 0,
		reports: 0,
		attach(element) {
			track.attached.push(element);
			return element;
		},
		detach() {
			track.detached += 1;
			return [];
		}
	};
	if (options.stats !== false) {
		track.getRTCStatsReport = async () => {
			track.reports += 1;
			return options.report ? options.report() : inboundReport(track.reports);
		};
	}
	return track;
}

/** The n-th reading of a received 1280×720 picture: 30 frames and 250 kB a second. */
export function inboundReport(n: number): StatsReportLike {
	const entry = {
		type: 'inbound-rtp',
		kind: 'video',
		timestamp: n * 1000,
		bytesReceived: n * 250_000,
		packetsReceived: n * 200,
		packetsLost: 0,
		framesDecoded: n * 30,
		frameWidth: 1280,
		frameHeight: 720
	};
	return new Map([['in', entry]]);
}

export const liveRecord = { slug: 's', title: 'Aula de hoje', mode: 'work', status: 'live', expiresAt: '2999-01-01T00:00:00Z' };

export interface FakeDeps extends ViewerDeps {
	log: string[];
	rooms: FakeRoom[];
}

/** Deps that answer at once with the given record and token unless told otherwise. */
export function fakeDeps(
	options: {
		record?: () => Promise<unknown>;
		token?: () => Promise<string>;
		room?: () => FakeRoom;
	} = {}
): FakeDeps {
	const log: string[] = [];
	const rooms: FakeRoom[] = [];
	return {
		log,
		rooms,
		fetchPublicStream() {
			log.push('fetchPublicStream');
			return options.record ? options.record() : Promise.resolve({ ...liveRecord });
		},
		fetchViewerToken() {
			log.push('fetchViewerToken');
			return options.token ? options.token() : Promise.resolve('viewer-jwt');
		},
		createRoom() {
			log.push('createRoom');
			const room = options.room ? options.room() : new FakeRoom();
			rooms.push(room);
			return room;
		}
	};
}
