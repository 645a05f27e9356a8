// A stream whose picture this browser cannot decode (the media server refuses the subscription with
// an unsupported codec) is unavailable here, not ended: the room is left and nothing later reads as
// the host's end.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SubscriptionError } from 'livekit-client';
import { agents, resetGlobals, useBrowser } from '../testing/globals';
import { fakeDeps, fakeTrack, settle } from '../testing/viewer-room';
import { BrowserViewer, CODEC_UNSUPPORTED, type ViewerSnapshot } from './session';

const host = (kinds: Record<string, [source: string, kind: string]>) => ({
	trackPublications: new Map(Object.entries(kinds).map(([sid, [source, kind]]) => [sid, { source, kind }]))
});
const HOST = host({ TR_video: ['screen_share', 'video'], TR_audio: ['screen_share_audio', 'audio'] });

async function viewer({ joinFirst }: { joinFirst: boolean }) {
	const deps = fakeDeps();
	const session = new BrowserViewer({ slug: 's', livekitUrl: 'wss://media.example' }, deps);
	const seen: ViewerSnapshot[] = [];
	session.subscribe((s) => seen.push(s));
	const loading = session.load();
	await settle();
	const room = deps.rooms[0];
	if (joinFirst) {
		room.connectOutcome.resolve();
		await loading;
	}
	return { session, seen, room, loading };
}

beforeEach(() => useBrowser(agents.firefox));
afterEach(() => resetGlobals());

describe('a picture this browser cannot decode', () => {
	it('is the client\'s "codec unsupported" subscription error', () => {
		expect(CODEC_UNSUPPORTED).toBe(SubscriptionError.SE_CODEC_UNSUPPORTED);
	});

	it.each([
		['during the join', false],
		['after the join', true]
	])(
		'%s: unavailable without a reason, the room left, and the picture and its end that follow change nothing',
		async (_, joinFirst) => {
			const { session, seen, room, loading } = await viewer({ joinFirst });
			const mark = room.calls.length;
			room.emit('trackSubscriptionFailed', 'TR_video', HOST, CODEC_UNSUPPORTED);
			await loading;
			await settle();
			expect(session.state).toBe('unavailable');
			expect(seen.at(-1)).toMatchObject({ state: 'unavailable', reason: null, videoTrack: null, audioTrack: null });
			expect(room.calls.slice(mark).filter((c) => !c.startsWith('off '))).toEqual(['disconnect']);
			expect(room.handlers.size).toBe(0);

			// what the client still reports of the failed subscription reaches nothing
			const count = seen.length;
			room.emit('trackSubscribed', fakeTrack('screen_share', 'video'));
			room.emit('trackUnsubscribed', fakeTrack('screen_share', 'video'));
			room.emit('disconnected');
			expect(seen).toHaveLength(count);
			await session.destroy();
			expect(room.calls.filter((c) => c === 'disconnect')).toHaveLength(1);
			expect(session.state).toBe('unavailable');
		}
	);

	it('held picture and sound are detached and dropped when the failure follows their subscription', async () => {
		const { session, seen, room } = await viewer({ joinFirst: true });
		const video = fakeTrack('screen_share', 'video');
		const audio = fakeTrack('screen_share_audio', 'audio');
		room.emit('trackSubscribed', audio);
		room.emit('trackSubscribed', video);
		expect(session.state).toBe('live');
		room.emit('trackSubscriptionFailed', 'TR_video', HOST, CODEC_UNSUPPORTED);
		expect(seen.at(-1)).toMatchObject({ state: 'unavailable', reason: null, videoTrack: null, audioTrack: null, audioBlocked: false });
		expect([video.detached, audio.detached]).toEqual([1, 1]);
	});

	it.each([
		['the sound track', 'TR_audio', HOST, CODEC_UNSUPPORTED],
		['a track the participant does not list', 'TR_other', HOST, CODEC_UNSUPPORTED],
		['a camera', 'TR_cam', host({ TR_cam: ['camera', 'video'] }), CODEC_UNSUPPORTED],
		['the picture, for another reason', 'TR_video', HOST, SubscriptionError.SE_TRACK_NOTFOUND],
		['the picture, with no reason', 'TR_video', HOST, undefined],
		['a failure without a participant', 'TR_video', undefined, CODEC_UNSUPPORTED]
	])('a failed subscription of %s changes nothing', async (_, sid, participant, error) => {
		const { session, seen, room } = await viewer({ joinFirst: true });
		const count = seen.length;
		room.emit('trackSubscriptionFailed', sid, participant, error);
		expect(session.state).toBe('connecting');
		expect(seen).toHaveLength(count);
		expect(room.calls).not.toContain('disconnect');
		room.emit('trackSubscribed', fakeTrack('screen_share', 'video'));
		expect(session.state).toBe('live');
	});
});
