// How the in-browser publisher ends when it is stopped mid-way: the page being left once it joins,
// and a stop (or the room dropping) while the start or a source switch waits.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { StudioSnapshot } from '../publisher/types';
import { agents, resetGlobals, useBrowser, useLocalStorage } from '../testing/globals';
import { deferred } from '../testing/deferred';
import { fakeDeps, named, publisherConfig as config, screenCapture, type FakeDeps, type FakeTrack } from '../testing/publisher-fakes';
import { BrowserPublisher } from './publisher';


const settle = () => new Promise((r) => setTimeout(r, 0));

async function live(deps: FakeDeps) {
	const publisher = new BrowserPublisher(config, deps);
	const snapshots: StudioSnapshot[] = [];
	publisher.subscribe((s) => snapshots.push(s));
	await publisher.prepare();
	await publisher.start();
	expect(publisher.state).toBe('live');
	return { publisher, snapshots };
}

/** A window whose page-hide listeners the test calls, as the browser does when the tab closes. */
function pageWindow() {
	const listeners = new Set<() => void>();
	vi.stubGlobal('window', {
		addEventListener: (event: string, fn: () => void) => event === 'pagehide' && listeners.add(fn),
		removeEventListener: (event: string, fn: () => void) => event === 'pagehide' && listeners.delete(fn)
	});
	return {
		listeners,
		hide: () => {
			for (const fn of [...listeners]) fn();
		}
	};
}

beforeEach(() => {
	useBrowser(agents.chrome, { codecs: ['H264', 'VP8', 'VP9'] });
	useLocalStorage();
});
afterEach(() => resetGlobals());

describe('leaving the page once the publisher joins the room', () => {
	it('sends the end notice with the page hide, before the stop gets past its first wait, and only once', async () => {
		const page = pageWindow();
		const deps = fakeDeps();
		deps.captures.push(screenCapture({ audio: true }));
		const unpublished = deferred();
		const unpublish = deps.room.localParticipant.unpublishTrack;
		deps.room.localParticipant.unpublishTrack = async (track, stop) => {
			await unpublished.promise;
			return unpublish(track, stop);
		};
		const { publisher } = await live(deps);
		expect(page.listeners.size).toBe(1);

		page.hide();
		// the room leaves by itself on the same page hide; its disconnection starts the stop again
		deps.room.emit('disconnected');
		expect(deps.ended).toBe(1);
		expect(deps.room.log).not.toContain('disconnect');

		unpublished.resolve();
		await settle();
		expect(deps.room.log.slice(-3)).toEqual(['unpublish video stop=false', 'unpublish audio stop=false', 'disconnect']);
		expect(publisher.state).toBe('ended');
		expect(deps.ended).toBe(1);
		expect(page.listeners.size).toBe(0);
	});

	it('keeps the orderly stop: the notice after unpublishing and disconnecting, and no page-hide listener left', async () => {
		const page = pageWindow();
		const order: string[] = [];
		const deps = fakeDeps({
			notifyEnded: async () => {
				order.push('end notice');
			}
		});
		deps.captures.push(screenCapture({ audio: true }));
		const { publisher } = await live(deps);
		await publisher.stop();
		order.unshift(...deps.room.log.slice(-3));
		expect(order).toEqual(['unpublish video stop=false', 'unpublish audio stop=false', 'disconnect', 'end notice']);
		expect(page.listeners.size).toBe(0);
		page.hide();
		expect(order.filter((o) => o === 'end notice')).toHaveLength(1);
	});

	it('sends the end notice when the page is closed during the join, at once and once, and publishes nothing', async () => {
		const page = pageWindow();
		const deps = fakeDeps();
		const tracks = screenCapture({ audio: true });
		deps.captures.push(tracks);
		const joined = deferred();
		deps.room.connectGate = joined.promise;
		const publisher = new BrowserPublisher(config, deps);
		const snapshots: StudioSnapshot[] = [];
		publisher.subscribe((s) => snapshots.push(s));
		await publisher.prepare();
		const starting = publisher.start();
		await settle();
		expect(publisher.state).toBe('connecting');
		expect(page.listeners.size).toBe(1);

		page.hide();
		expect(deps.ended).toBe(1);
		expect(tracks.map((t) => t.mediaStreamTrack.stopped)).toEqual([true, true]);
		await settle();
		expect(publisher.state).toBe('ended');
		// the room that left with the page refuses the join it was in
		deps.room.failures.connect = named('ConnectionError', 'client initiated disconnect');
		joined.resolve();
		await starting;
		await settle();

		expect(deps.room.log.filter((l) => l.startsWith('publish'))).toEqual([]);
		expect(snapshots.filter((s) => s.state === 'ended')).toHaveLength(1);
		expect(snapshots.at(-1)).toMatchObject({ state: 'ended', error: null });
		expect(snapshots.some((s) => s.state === 'error')).toBe(false);
		expect(deps.ended).toBe(1);
		expect(page.listeners.size).toBe(0);
	});

	it.each(['ready', 'choosing-source'])(
		'sends nothing when the page is hidden before a source is taken (%s): a reload keeps the stream to publish',
		async (state) => {
			const page = pageWindow();
			const picker = deferred<FakeTrack[]>();
			const deps = fakeDeps({ captureScreen: () => picker.promise });
			const publisher = new BrowserPublisher(config, deps);
			await publisher.prepare();
			if (state === 'choosing-source') void publisher.start();
			expect(publisher.state).toBe(state);
			expect(page.listeners.size).toBe(0);
			page.hide();
			await settle();
			expect(deps.ended).toBe(0);
			expect(publisher.state).toBe(state);
		}
	);
});

type Wait =
	| 'capture settings'
	| 'video swap'
	| 'video unpublish'
	| 'video publish'
	| 'audio swap'
	| 'audio publish'
	| 'sender tuning';
/** How the held step ends once released: as asked, or refused, as a real room refuses a publication once the stop has disconnected it. */
type Outcome = 'completes' | 'rejects';
/** When the held step is released: while the stop still waits, or once the stop has ended. */
type Release = 'during the stop' | 'after the stop';

const waits: Wait[] = ['capture settings', 'video swap', 'video unpublish', 'video publish', 'audio swap', 'audio publish', 'sender tuning'];
const stopsDuringASwitch = waits.flatMap((wait) =>
	(['completes', 'rejects'] as Outcome[]).flatMap((outcome) =>
		(['during the stop', 'after the stop'] as Release[]).map((release): [Wait, Outcome, Release] => [wait, outcome, release])
	)
);

// Holds the switch's first call of one of its waits until the returned release is called; the
// call then completes or rejects. Later calls (the stop's own) go straight through.
function holdAt(wait: Wait, outcome: Outcome, held: FakeTrack[], next: FakeTrack[], deps: FakeDeps): () => void {
	const gate = deferred();
	let first = true;
	const after =
		<A extends unknown[], R>(fn: (...a: A) => Promise<R>) =>
		async (...a: A) => {
			if (!first) return fn(...a);
			first = false;
			await gate.promise;
			if (outcome === 'rejects') throw named('UnexpectedConnectionState', `${wait} refused: the room is disconnected`);
			return fn(...a);
		};
	const [video, audio] = held;
	const participant = deps.room.localParticipant;
	if (wait === 'capture settings') {
		next[0].mediaStreamTrack.settings = { width: 2560, height: 1440, frameRate: 30 };
		const media = next[0].mediaStreamTrack;
		media.applyConstraints = after(media.applyConstraints.bind(media));
	} else if (wait === 'video swap') video.replaceTrack = after(video.replaceTrack!.bind(video));
	else if (wait === 'video unpublish') {
		delete video.replaceTrack;
		participant.unpublishTrack = after(participant.unpublishTrack);
	} else if (wait === 'video publish') {
		delete video.replaceTrack;
		participant.publishTrack = after(participant.publishTrack);
	} else if (wait === 'audio swap') audio.replaceTrack = after(audio.replaceTrack!.bind(audio));
	else if (wait === 'audio publish') {
		delete audio.replaceTrack;
		const publish = participant.publishTrack;
		const held = after(publish);
		participant.publishTrack = async (track, options) => (track.kind === 'audio' ? held(track, options) : publish(track, options));
	} else {
		let calls = 0;
		// the first tuning belongs to the start; the switch's own waits on the second
		video.sender.setParameters.mockImplementation(async () => {
			if (++calls !== 2) return;
			await gate.promise;
			if (outcome === 'rejects') throw named('InvalidStateError', 'the sender is closed');
		});
	}
	return () => gate.resolve();
}

describe('a stop while a source switch waits', () => {
	it.each(stopsDuringASwitch)(
		'at the %s, which %s %s: nothing more is published, the new capture ends and the publisher ends once, without an error',
		async (wait, outcome, release) => {
			const deps = fakeDeps();
			const held = screenCapture({ audio: true });
			const next = screenCapture({ audio: true, label: 'second' });
			deps.captures.push(held, next);
			const { publisher, snapshots } = await live(deps);
			const published = deps.room.publications.length;
			const emittedBefore = snapshots.length;
			const releaseStep = holdAt(wait, outcome, held, next, deps);
			const switching = publisher.switchSource();
			await settle();
			const stopping = publisher.stop();
			if (release === 'after the stop') {
				await stopping;
				expect(publisher.state).toBe('ended');
			}
			releaseStep();
			await Promise.all([switching, stopping]);
			await settle();

			expect(publisher.state).toBe('ended');
			expect(deps.room.publications.slice(published).map((p) => p.options.name)).toEqual(
				// a publication already under way when the stop came is the only one that completes
				outcome === 'rejects' ? [] : wait === 'video publish' ? ['screen'] : wait === 'audio publish' ? ['screen_audio'] : []
			);
			expect(next.map((t) => t.mediaStreamTrack.stopped)).toEqual([true, true]);
			expect(held.every((t) => t.stopped)).toBe(true);
			const after = snapshots.slice(emittedBefore);
			expect(after.filter((s) => s.state === 'error' || s.error !== null)).toEqual([]);
			// the stop's own emission is the last
			expect(after.filter((s) => s.state === 'ended')).toHaveLength(1);
			expect(snapshots.at(-1)).toMatchObject({ state: 'ended', error: null });
			expect(deps.ended).toBe(1);
			// a later switch does nothing
			await publisher.switchSource();
			expect(deps.captureOptions).toHaveLength(2);
		}
	);
});

describe('the room dropping while a source switch waits', () => {
	it('ends in error, and the new capture ends with the publisher', async () => {
		const deps = fakeDeps();
		const held = screenCapture({ audio: true });
		const next = screenCapture({ audio: true, label: 'second' });
		deps.captures.push(held, next);
		const { publisher, snapshots } = await live(deps);
		const releaseStep = holdAt('video publish', 'rejects', held, next, deps);
		const switching = publisher.switchSource();
		await settle();
		deps.room.emit('disconnected');
		releaseStep();
		await switching;
		await settle();

		expect(publisher.state).toBe('error');
		expect(snapshots.at(-1)).toMatchObject({ state: 'error', switching: false });
		expect(next.map((t) => t.mediaStreamTrack.stopped)).toEqual([true, true]);
		expect(held.every((t) => t.stopped)).toBe(true);
		expect(deps.ended).toBe(1);
	});
});

type StartWait = 'room connection' | 'video publish' | 'audio publish';

// Holds the start's first call of one of its waits until the returned release is called.
function holdStartAt(wait: StartWait, outcome: Outcome, deps: FakeDeps): () => void {
	const gate = deferred();
	if (wait === 'room connection') {
		deps.room.connectGate = gate.promise;
		// a real room refuses the join it was in once it is disconnected
		deps.room.failures.connect = named('ConnectionError', 'client initiated disconnect');
		return () => gate.resolve();
	}
	const participant = deps.room.localParticipant;
	const publish = participant.publishTrack;
	let first = true;
	participant.publishTrack = async (track, options) => {
		if (!first || (track.kind === 'video') !== (wait === 'video publish')) return publish(track, options);
		first = false;
		await gate.promise;
		if (outcome === 'rejects') throw named('UnexpectedConnectionState', `${wait} refused: the room is disconnected`);
		return publish(track, options);
	};
	return () => gate.resolve();
}

const stopsDuringTheStart = (['room connection', 'video publish', 'audio publish'] as StartWait[]).flatMap((wait) =>
	(wait === 'room connection' ? (['rejects'] as Outcome[]) : (['completes', 'rejects'] as Outcome[])).flatMap((outcome) =>
		(['during the stop', 'after the stop'] as Release[]).map((release): [StartWait, Outcome, Release] => [wait, outcome, release])
	)
);

describe('a stop while the start waits', () => {
	it.each(stopsDuringTheStart)(
		'at the %s, which %s %s: nothing more is joined or published, the capture ends and the publisher ends once, without an error',
		async (wait, outcome, release) => {
			const deps = fakeDeps();
			const tracks = screenCapture({ audio: true });
			deps.captures.push(tracks);
			const publisher = new BrowserPublisher(config, deps);
			const snapshots: StudioSnapshot[] = [];
			publisher.subscribe((s) => snapshots.push(s));
			await publisher.prepare();
			const releaseStep = holdStartAt(wait, outcome, deps);
			const starting = publisher.start();
			await settle();
			const asked = deps.room.log.length;
			const stopping = publisher.stop();
			if (release === 'after the stop') {
				await stopping;
				expect(publisher.state).toBe('ended');
			}
			releaseStep();
			await Promise.all([starting, stopping]);
			await settle();

			expect(publisher.state).toBe('ended');
			expect(deps.room.log.slice(asked).filter((l) => l.startsWith('publish') || l.startsWith('connect'))).toEqual(
				// a publication already under way when the stop came is the only one that completes
				outcome === 'rejects' ? [] : wait === 'video publish' ? ['publish screen'] : ['publish screen_audio']
			);
			expect(tracks.map((t) => t.mediaStreamTrack.stopped)).toEqual([true, true]);
			expect(snapshots.filter((s) => s.state === 'error' || s.error !== null)).toEqual([]);
			expect(snapshots.filter((s) => s.state === 'ended')).toHaveLength(1);
			expect(snapshots.at(-1)).toMatchObject({ state: 'ended', error: null });
			expect(deps.ended).toBe(1);
		}
	);
});
