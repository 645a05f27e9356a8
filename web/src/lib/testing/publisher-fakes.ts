// Fakes of the LiveKit room, its local tracks and the publisher's other outside operations, with a
// log of what the publisher asked of them.

import { vi } from 'vitest';
import type { PublisherDeps, PublisherRoom, PublisherTrack } from '../browser-publisher/publisher';
import type { PublisherConfig } from '../publisher/types';
import type { StatsReportLike } from '../stats';

/** The stream a publisher under test is for. */
export const publisherConfig: PublisherConfig = {
	slug: 'abc',
	ownerSecret: 'owner',
	livekitUrl: 'wss://media.example',
	mode: 'work',
	audioRequested: true
};

export class FakeMediaTrack {
	stopped = false;
	settings: Record<string, unknown>;
	constraints: Record<string, unknown>[] = [];
	constructor(
		readonly label: string,
		settings: Record<string, unknown> = {}
	) {
		this.settings = settings;
	}
	getSettings() {
		return { ...this.settings };
	}
	async applyConstraints(c: Record<string, unknown>) {
		this.constraints.push(c);
		const max = (key: string) => (c[key] as { max: number }).max;
		this.settings = {
			...this.settings,
			width: Math.min(Number(this.settings.width), max('width')),
			height: Math.min(Number(this.settings.height), max('height')),
			frameRate: Math.min(Number(this.settings.frameRate), max('frameRate'))
		};
	}
	stop() {
		this.stopped = true;
	}
}

export interface FakeTrackOptions {
	settings?: Record<string, unknown>;
	/** a track without in-place replacement */
	noReplace?: boolean;
	/** a track whose sender gives no statistics */
	noStats?: boolean;
	reports?: () => StatsReportLike | undefined;
}

export class FakeTrack implements PublisherTrack {
	mediaStreamTrack: FakeMediaTrack;
	stopped = false;
	published = false;
	readonly sender = {
		params: { encodings: [{}] } as unknown as RTCRtpSendParameters,
		getParameters: () => this.sender.params,
		setParameters: vi.fn(async (_p: RTCRtpSendParameters) => {})
	};
	readonly replaced: FakeMediaTrack[] = [];
	#ended: (() => void)[] = [];
	replaceTrack?: (track: FakeMediaTrack, userProvided?: boolean) => Promise<unknown>;
	getRTCStatsReport?: () => Promise<StatsReportLike | undefined>;

	constructor(
		readonly kind: 'video' | 'audio',
		label: string,
		options: FakeTrackOptions = {}
	) {
		this.mediaStreamTrack = new FakeMediaTrack(label, options.settings);
		if (!options.noReplace)
			this.replaceTrack = async (track) => {
				this.replaced.push(track);
				this.mediaStreamTrack = track;
			};
		if (!options.noStats) this.getRTCStatsReport = async () => options.reports?.();
	}
	on(_event: 'ended', listener: () => void) {
		this.#ended.push(listener);
	}
	/** What the browser does when the host ends the sharing. */
	end() {
		for (const listener of this.#ended) listener();
	}
	stop() {
		this.stopped = true;
		this.mediaStreamTrack.stop();
	}
}

export const grantedScreen = { width: 1920, height: 1080, frameRate: 30, displaySurface: 'monitor' };

export function screenCapture(options: { audio?: boolean; video?: FakeTrackOptions; label?: string } = {}): FakeTrack[] {
	const label = options.label ?? 'screen';
	const tracks = [new FakeTrack('video', label, { settings: grantedScreen, ...options.video })];
	if (options.audio) tracks.push(new FakeTrack('audio', `${label}-audio`));
	return tracks;
}

export class FakeRoom implements PublisherRoom {
	state = 'disconnected';
	remoteParticipants = new Map<string, unknown>();
	readonly log: string[] = [];
	readonly publications: { track: PublisherTrack; options: Record<string, unknown> }[] = [];
	readonly handlers = new Map<string, Set<(...args: unknown[]) => void>>();
	connectGate: Promise<void> | undefined;
	failures: Partial<Record<'prepare' | 'connect' | 'publish-video' | 'publish-audio' | 'unpublish' | 'disconnect', unknown>> = {};

	readonly localParticipant = {
		publishTrack: async (track: PublisherTrack, options: Record<string, unknown>) => {
			this.log.push(`publish ${options.name}`);
			const failure = this.failures[track.kind === 'video' ? 'publish-video' : 'publish-audio'];
			if (failure) throw failure;
			(track as FakeTrack).published = true;
			this.publications.push({ track, options });
			return { track };
		},
		unpublishTrack: async (track: PublisherTrack, stop?: boolean) => {
			this.log.push(`unpublish ${track.kind} stop=${stop}`);
			if (this.failures.unpublish) throw this.failures.unpublish;
			(track as FakeTrack).published = false;
			return undefined;
		}
	};

	on(event: string, handler: (...args: unknown[]) => void) {
		const set = this.handlers.get(event) ?? new Set();
		set.add(handler);
		this.handlers.set(event, set);
	}
	off(event: string, handler: (...args: unknown[]) => void) {
		this.handlers.get(event)?.delete(handler);
	}
	listenerCount(): number {
		return [...this.handlers.values()].reduce((n, s) => n + s.size, 0);
	}
	emit(event: string) {
		for (const handler of [...(this.handlers.get(event) ?? [])]) handler();
	}
	async prepareConnection(url: string, token: string) {
		this.log.push(`prepare ${url} ${token}`);
		if (this.failures.prepare) throw this.failures.prepare;
	}
	async connect(url: string, token: string) {
		this.log.push(`connect ${url} ${token}`);
		if (this.connectGate) await this.connectGate;
		if (this.failures.connect) throw this.failures.connect;
		this.state = 'connected';
	}
	async disconnect() {
		this.log.push('disconnect');
		if (this.failures.disconnect) throw this.failures.disconnect;
		this.state = 'disconnected';
	}
}

export function named(name: string, message = name): Error {
	return Object.assign(new Error(message), { name });
}

export interface FakeDeps extends PublisherDeps {
	room: FakeRoom;
	captures: (FakeTrack[] | Error | Promise<FakeTrack[]>)[];
	captureOptions: unknown[];
	ended: number;
	clock: number;
}

export function fakeDeps(over: Partial<PublisherDeps> = {}): FakeDeps {
	const room = new FakeRoom();
	const deps: FakeDeps = {
		room,
		captures: [],
		captureOptions: [],
		ended: 0,
		clock: 1_700_000_000_000,
		createRoom: () => room,
		captureScreen: async (options) => {
			deps.captureOptions.push(options);
			const next = deps.captures.shift() ?? screenCapture();
			if (next instanceof Error) throw next;
			return next;
		},
		fetchHostToken: async () => 'host-jwt',
		notifyEnded: async () => {
			deps.ended++;
		},
		audioPublishOptions: () => ({ audioPreset: { maxBitrate: 128_000 }, forceStereo: true, dtx: false, red: false }),
		now: () => deps.clock,
		...over
	};
	return deps;
}
