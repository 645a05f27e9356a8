// The real outside operations of the in-browser publisher: the web service's host-token and end
// requests (page-relative: only pages the service itself serves publish from the browser), the
// LiveKit room, and the browser's screen capture.

import { AudioPresets, LocalAudioTrack, LocalVideoTrack, Room, Track } from 'livekit-client';
import { getBrowserProfile } from '../browser';
import type { CaptureOptions } from '../capture';
import type { PublisherConfig } from '../publisher/types';
import type { PublisherDeps, PublisherRoom, PublisherTrack } from './publisher';

function namedError(name: string, message: string): Error {
	const error = new Error(message);
	error.name = name;
	return error;
}

function streamPath(slug: string, action: 'host-token' | 'end'): string {
	return `/api/streams/${encodeURIComponent(slug)}/${action}`;
}

export async function captureScreen(options: CaptureOptions): Promise<PublisherTrack[]> {
	const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
	if (typeof devices?.getDisplayMedia !== 'function') {
		throw namedError('DeviceUnsupportedError', 'getDisplayMedia is not available');
	}
	let video: boolean | Record<string, unknown> = options.video ? { ...options.video } : true;
	const size = options.resolution;
	if (size && size.width > 0 && size.height > 0) {
		// Safari refuses ideal sizes for screen capture; it takes maxima.
		const bound = getBrowserProfile().brand === 'safari' ? 'max' : 'ideal';
		video = {
			...(typeof video === 'object' ? video : {}),
			width: { [bound]: size.width },
			height: { [bound]: size.height },
			frameRate: size.frameRate
		};
	}
	const request: Record<string, unknown> = { audio: options.audio ?? false, video };
	for (const key of ['selfBrowserSurface', 'surfaceSwitching', 'systemAudio'] as const) {
		if (options[key] !== undefined) request[key] = options[key];
	}
	const stream = await devices.getDisplayMedia(request as DisplayMediaStreamOptions);
	const [videoTrack] = stream.getVideoTracks();
	if (!videoTrack) {
		for (const track of stream.getTracks()) track.stop();
		// Named as the browser names a surface it cannot read: the host is told to pick another source.
		throw namedError('NotReadableError', 'the capture holds no video track');
	}
	if (options.contentHint) videoTrack.contentHint = options.contentHint;
	const local = new LocalVideoTrack(videoTrack, undefined, true);
	local.source = Track.Source.ScreenShare;
	const tracks: PublisherTrack[] = [local as unknown as PublisherTrack];
	const [audioTrack] = stream.getAudioTracks();
	if (audioTrack) {
		const sound = new LocalAudioTrack(audioTrack, undefined, true);
		sound.source = Track.Source.ScreenShareAudio;
		tracks.push(sound as unknown as PublisherTrack);
	}
	return tracks;
}

export function defaultDeps(config: PublisherConfig): PublisherDeps {
	const headers = { authorization: `Bearer ${config.ownerSecret}` };
	return {
		createRoom: () =>
			new Room({ adaptiveStream: false, dynacast: false, disconnectOnPageLeave: true }) as unknown as PublisherRoom,
		captureScreen,
		async fetchHostToken() {
			const response = await fetch(streamPath(config.slug, 'host-token'), { method: 'POST', headers });
			if (!response.ok) throw new Error(`host-token ${response.status}`);
			const answer = (await response.json()) as { token?: unknown } | null;
			return typeof answer?.token === 'string' ? answer.token : undefined;
		},
		async notifyEnded() {
			// keepalive lets the notice finish while the page unloads
			await fetch(streamPath(config.slug, 'end'), { method: 'POST', headers, keepalive: true });
		},
		audioPublishOptions: () => ({
			audioPreset: AudioPresets.musicHighQualityStereo,
			forceStereo: true,
			dtx: false,
			red: false
		}),
		now: () => Date.now()
	};
}
