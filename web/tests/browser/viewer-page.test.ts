// The viewer page by itself in Chromium, with a fake session in place of the real one: a Vite
// server of the test's own compiles the page and maps the session module (and the public settings)
// to the fakes in viewer-page/, and the test drives the page by the snapshots it emits.
import path from 'node:path';
import { svelte, vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import type { BrowserContext, BrowserContextOptions, Page } from 'playwright-core';
import { createServer, type ViteDevServer } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { formatBitrate, formatFps, formatLoss, formatResolution } from '../../src/lib/format';
import type { FakeSession, ViewerHarness } from './viewer-page/fake-viewer-state';
import { closeBrowser, launch } from './support';

const web = path.resolve(import.meta.dirname, '../..');
const harness = path.join(import.meta.dirname, 'viewer-page');

let server: ViteDevServer;
let origin: string;

beforeAll(async () => {
	server = await createServer({
		configFile: false,
		root: harness,
		logLevel: 'error',
		clearScreen: false,
		plugins: [svelte({ configFile: false, preprocess: vitePreprocess() })],
		resolve: {
			alias: [
				{ find: /^\$lib\/viewer$/, replacement: path.join(harness, 'fake-viewer.ts') },
				{ find: /^\$lib\/env$/, replacement: path.join(harness, 'fake-env.ts') },
				{ find: /^\$lib\//, replacement: `${path.join(web, 'src/lib')}/` }
			]
		},
		server: { host: '127.0.0.1', port: 0, hmr: false, watch: null, fs: { allow: [web] } }
	});
	await server.listen();
	const address = server.httpServer?.address();
	if (!address || typeof address === 'string') throw new Error('the page server has no port');
	origin = `http://127.0.0.1:${address.port}`;
});

afterAll(async () => {
	await closeBrowser();
	await server?.close();
});

interface Viewer {
	context: BrowserContext;
	page: Page;
	errors: string[];
}

async function open(options: { hold?: boolean; context?: BrowserContextOptions } = {}): Promise<Viewer> {
	const context = await (await launch()).newContext({ viewport: { width: 960, height: 600 }, ...options.context });
	const page = await context.newPage();
	const errors: string[] = [];
	page.on('pageerror', (error) => errors.push(String(error)));
	page.on('console', (msg) => {
		// the browser's own note of a missing favicon is no error of the page
		if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) errors.push(msg.text());
	});
	await page.goto(`${origin}/${options.hold ? '?hold' : ''}`);
	await page.waitForFunction(() => (window as unknown as { __viewer?: ViewerHarness }).__viewer?.mounted === true);
	if (!options.hold) await expect.poll(() => sessionCalls(page)).toContain('load');
	return { context, page, errors };
}

type TrackKey = 'video' | 'video2' | 'audio' | null;
type Fields = Record<string, unknown> & { videoTrack?: TrackKey; audioTrack?: TrackKey };

/** Emits a snapshot from the page's session: these fields over its last one (tracks by their key). */
async function emit(page: Page, fields: Fields): Promise<void> {
	await page.evaluate((f) => {
		const h = (window as unknown as { __viewer: ViewerHarness }).__viewer;
		const snapshot: Record<string, unknown> = { ...f };
		for (const key of ['videoTrack', 'audioTrack'] as const) {
			if (typeof f[key] === 'string') snapshot[key] = h.tracks[f[key] as string];
		}
		h.sessions[h.sessions.length - 1].emit(snapshot);
	}, fields);
}

function session<T>(page: Page, read: (s: FakeSession, h: ViewerHarness) => T): Promise<T> {
	return page.evaluate(
		(source) => {
			const h = (window as unknown as { __viewer: ViewerHarness }).__viewer;
			// eslint-disable-next-line no-new-func
			return new Function('s', 'h', `return (${source})(s, h)`)(h.sessions[h.sessions.length - 1], h);
		},
		read.toString()
	) as Promise<T>;
}

const sessionCalls = (page: Page) =>
	page.evaluate(() => {
		const h = (window as unknown as { __viewer: ViewerHarness }).__viewer;
		return h.sessions.length ? [...h.sessions[h.sessions.length - 1].calls] : [];
	});

/** What the stage shows: the player, or the panel's glyph, title, detail and trace state. */
function stage(page: Page) {
	return page.evaluate(() => {
		if (document.querySelector('.stage .player')) return 'player';
		const panel = document.querySelector('.stage .status');
		if (!panel) return null;
		return {
			glyph: panel.querySelector('.glyph')?.textContent ?? null,
			title: panel.querySelector('h2')?.textContent ?? null,
			detail: panel.querySelector('.detail')?.textContent ?? null,
			trace: panel.querySelector('.trace')?.getAttribute('data-state') ?? null
		};
	});
}

const header = (page: Page) =>
	page.evaluate(() => ({
		title: document.querySelector('.v-title .title-text')?.textContent ?? null,
		badge: document.querySelector('.v-title .live')?.textContent?.trim() ?? null,
		trace: document.querySelector('.viewer > .trace')?.getAttribute('data-state') ?? null,
		document: document.title
	}));

const mute = (page: Page) => page.locator('button.ctrl.icon');
const muteState = (page: Page) =>
	page.evaluate(() => {
		const button = document.querySelector('button.ctrl.icon')!;
		return {
			label: button.getAttribute('aria-label'),
			cross: !!button.querySelector('path[d="M14 6.5l5 7M19 6.5l-5 7"]'),
			elementMuted: document.querySelector('video')!.muted
		};
	});

const connecting = { glyph: '··', title: 'Conectando', detail: null, trace: 'ready' };
const live: Fields = { state: 'live', videoTrack: 'video', audioTrack: 'audio' };

describe('the viewer page with a fake session', () => {
	it('creates one session for the route\'s slug and the media server\'s address, subscribes and loads it', async () => {
		const v = await open();
		expect(await session(v.page, (s) => s.config)).toEqual({ slug: 'demo-slug', livekitUrl: 'wss://media.example' });
		expect(await sessionCalls(v.page)).toEqual(['subscribe', 'load']);
		expect(await session(v.page, (_, h) => h.sessions.length)).toBe(1);
		expect(v.errors).toEqual([]);
		await v.context.close();
	});

	it('shows "Conectando", no title and no badge before the session has come', async () => {
		const v = await open({ hold: true });
		expect(await stage(v.page)).toEqual(connecting);
		expect(await header(v.page)).toEqual({ title: null, badge: null, trace: 'ready', document: 'Vorlune' });
		await v.page.evaluate(() => (window as unknown as { __viewer: ViewerHarness }).__viewer.openModule());
		await expect.poll(() => sessionCalls(v.page)).toEqual(['subscribe', 'load']);
		await v.context.close();
	});

	// Each state the session can report, the panel that shows it and the page's trace.
	it.each<[string, Fields, unknown, string]>([
		['loading', { state: 'loading' }, connecting, 'ready'],
		['connecting', { state: 'connecting' }, connecting, 'ready'],
		[
			'waiting',
			{ state: 'waiting' },
			{ glyph: '○', title: 'Aguardando o transmissor', detail: 'A sala está aberta. O vídeo começa assim que a transmissão iniciar.', trace: 'ready' },
			'ready'
		],
		['ended', { state: 'ended' }, { glyph: '—', title: 'Transmissão encerrada', detail: 'O transmissor finalizou.', trace: 'ended' }, 'ended'],
		[
			'unavailable with a reason',
			{ state: 'unavailable', reason: 'Esta transmissão expirou.' },
			{ glyph: '—', title: 'Transmissão indisponível', detail: 'Esta transmissão expirou.', trace: 'ended' },
			'ended'
		],
		[
			'unavailable without a reason',
			{ state: 'unavailable' },
			{ glyph: '—', title: 'Transmissão indisponível', detail: 'Não foi possível abrir esta transmissão.', trace: 'ended' },
			'ended'
		],
		[
			'error with a reason',
			{ state: 'error', reason: 'Não foi possível conectar. Tente recarregar.' },
			{ glyph: '—', title: 'Transmissão indisponível', detail: 'Não foi possível conectar. Tente recarregar.', trace: 'ended' },
			'ended'
		],
		[
			'error without a reason',
			{ state: 'error' },
			{ glyph: '—', title: 'Transmissão indisponível', detail: 'Não foi possível abrir esta transmissão.', trace: 'ended' },
			'ended'
		],
		['live', live, 'player', 'live'],
		['reconnecting', { ...live, state: 'reconnecting' }, 'player', 'reconnecting']
	])('in "%s" shows its panel', async (_, fields, shown, trace) => {
		const v = await open();
		await emit(v.page, { title: 'Partida de sábado', ...fields });
		await expect.poll(() => stage(v.page)).toEqual(shown);
		const onAir = shown === 'player';
		expect(await header(v.page)).toEqual({
			title: 'Partida de sábado',
			badge: onAir ? 'AO VIVO' : null,
			trace,
			document: 'Partida de sábado · Vorlune'
		});
		expect(await v.page.locator('.reconnect').count()).toBe(fields.state === 'reconnecting' ? 1 : 0);
		expect(v.errors).toEqual([]);
		await v.context.close();
	});

	it('shows "Transmissão indisponível" when the session\'s code cannot be fetched', async () => {
		const v = await open({ hold: true });
		await v.page.evaluate(() => (window as unknown as { __viewer: ViewerHarness }).__viewer.failModule());
		await expect.poll(() => stage(v.page)).toEqual({
			glyph: '—',
			title: 'Transmissão indisponível',
			detail: 'Não foi possível abrir esta transmissão.',
			trace: 'ended'
		});
		expect(await header(v.page)).toMatchObject({ trace: 'ended', document: 'Vorlune' });
		await v.context.close();
	});

	it('hands the player element to the session for both tracks, and leaves it for the ended panel', async () => {
		const v = await open();
		await emit(v.page, live);
		await expect.poll(() => session(v.page, (s) => s.attached.map((a) => a.kind))).toEqual(['video', 'audio']);
		expect(
			await session(v.page, (s) => s.attached.every((a) => a.element === document.querySelector('.player video')))
		).toBe(true);
		expect(await v.page.locator('.player video').evaluate((e: HTMLVideoElement) => [e.autoplay, e.playsInline, e.controls, e.hasAttribute('muted')])).toEqual([
			true,
			true,
			false,
			false
		]);
		// a statistics sample changes neither track: nothing is attached again
		const attached = await session(v.page, (s) => s.attached.length);
		await emit(v.page, { stats: { fps: 30 } });
		await emit(v.page, { state: 'reconnecting' });
		await emit(v.page, { state: 'live' });
		expect(await session(v.page, (s) => s.attached.length)).toBe(attached);
		// a new video track is attached to the same element
		await emit(v.page, { videoTrack: 'video2' });
		await expect.poll(() => session(v.page, (s) => s.attached.length)).toBeGreaterThan(attached);
		expect(
			await session(v.page, (s) => s.attached.every((a) => a.element === document.querySelector('.player video')))
		).toBe(true);
		await emit(v.page, { state: 'ended', videoTrack: null, audioTrack: null });
		await expect.poll(() => stage(v.page)).toMatchObject({ title: 'Transmissão encerrada' });
		expect(await v.page.locator('video').count()).toBe(0);
		await v.context.close();
	});

	it('mutes and unmutes the element; while sound is blocked, unmuting first waits for the session to enable it', async () => {
		const v = await open();
		await emit(v.page, { ...live, audioBlocked: true });
		await v.page.locator('.audio-cta').waitFor();
		expect(await v.page.locator('.audio-cta button').textContent()).toContain('Ativar áudio');
		expect(await muteState(v.page)).toEqual({ label: 'Mudo', cross: false, elementMuted: false });

		// muting never asks for sound
		await mute(v.page).click();
		await expect.poll(() => muteState(v.page)).toEqual({ label: 'Ativar som', cross: true, elementMuted: true });
		expect(await sessionCalls(v.page)).not.toContain('enableAudio');

		// the mute control holds across statistics samples and a reconnection
		await emit(v.page, { stats: { fps: 30 } });
		await emit(v.page, { state: 'reconnecting' });
		await emit(v.page, { state: 'live', stats: { fps: 29 } });
		expect(await muteState(v.page)).toEqual({ label: 'Ativar som', cross: true, elementMuted: true });
		// and across a new attach, which the client would unmute
		await emit(v.page, { videoTrack: 'video2' });
		await expect.poll(() => sessionCalls(v.page)).toContain('attachAudio');
		await expect.poll(() => session(v.page, (s) => s.attached.length)).toBeGreaterThan(2);
		expect(await muteState(v.page)).toEqual({ label: 'Ativar som', cross: true, elementMuted: true });

		// "Ativar áudio" asks for sound and leaves a muted viewer muted
		await v.page.locator('.audio-cta button').click();
		await expect.poll(() => sessionCalls(v.page)).toContain('enableAudio');
		await session(v.page, (s) => s.finishEnableAudio(true));
		await expect.poll(() => muteState(v.page)).toEqual({ label: 'Ativar som', cross: true, elementMuted: true });

		// unmuting while blocked: enableAudio first, the control turns off only once it is done
		const before = (await sessionCalls(v.page)).filter((c) => c === 'enableAudio').length;
		await mute(v.page).click();
		await expect.poll(async () => (await sessionCalls(v.page)).filter((c) => c === 'enableAudio').length).toBe(before + 1);
		expect((await muteState(v.page)).label).toBe('Ativar som');
		await session(v.page, (s) => s.finishEnableAudio(false));
		await expect.poll(() => muteState(v.page)).toEqual({ label: 'Mudo', cross: false, elementMuted: false });
		expect(await v.page.locator('.audio-cta').count()).toBe(0);

		// with sound allowed, muting and unmuting never ask for it
		await mute(v.page).click();
		await mute(v.page).click();
		await expect.poll(() => muteState(v.page)).toEqual({ label: 'Mudo', cross: false, elementMuted: false });
		expect((await sessionCalls(v.page)).filter((c) => c === 'enableAudio')).toHaveLength(before + 1);
		expect(v.errors).toEqual([]);
		await v.context.close();
	});

	it('sets the element\'s volume from the slider, independently of the mute control', async () => {
		const v = await open();
		await emit(v.page, live);
		const slider = v.page.locator('input.vol');
		expect(await slider.evaluate((e: HTMLInputElement) => [e.type, e.min, e.max, e.step, e.value, e.getAttribute('aria-label')])).toEqual([
			'range',
			'0',
			'1',
			'0.05',
			'1',
			'Volume'
		]);
		await slider.fill('0');
		await expect.poll(() => v.page.locator('video').evaluate((e: HTMLVideoElement) => [e.volume, e.muted])).toEqual([0, false]);
		expect((await muteState(v.page)).label).toBe('Mudo');
		await mute(v.page).click();
		await slider.fill('0.35');
		await expect.poll(() => v.page.locator('video').evaluate((e: HTMLVideoElement) => [e.volume, e.muted])).toEqual([0.35, true]);
		await v.context.close();
	});

	it('shows the statistics panel from the first sample once its button is pressed', async () => {
		const v = await open();
		await emit(v.page, live);
		const button = v.page.getByRole('button', { name: 'Informações técnicas' });
		expect(await button.getAttribute('aria-pressed')).toBe('false');
		await button.click();
		expect(await button.getAttribute('aria-pressed')).toBe('true');
		expect(await v.page.locator('dl.panel').count()).toBe(0);
		await emit(v.page, { stats: { width: 1920, height: 1080, fps: 29.97, bitrateKbps: 4200, packetLossRatio: 0.004 } });
		const rows = () =>
			v.page.locator('dl.panel > div').evaluateAll((els) => els.map((e) => [e.querySelector('dt')!.textContent, e.querySelector('dd')!.textContent]));
		await expect.poll(rows).toHaveLength(5);
		// each value through its formatter; the round-trip time is missing from the sample
		expect(await rows()).toEqual([
			['Resolução', formatResolution(1920, 1080)],
			['FPS', formatFps(29.97)],
			['Bitrate', formatBitrate(4200)],
			['RTT', '—'],
			['Perda', formatLoss(0.004)]
		]);
		await button.click();
		await expect.poll(() => v.page.locator('dl.panel').count()).toBe(0);
		expect(await button.getAttribute('aria-pressed')).toBe('false');
		await v.context.close();
	});

	it('keeps the control bar transparent until the pointer is over the player or the focus is inside it', async () => {
		const v = await open();
		await emit(v.page, live);
		const opacity = () => v.page.locator('.controls').evaluate((e) => getComputedStyle(e).opacity);
		await v.page.mouse.move(5, 5); // over the header, away from the player
		await expect.poll(opacity).toBe('0');
		// transparent, it still takes clicks
		await v.page.locator('button.ctrl[aria-label="Informações técnicas"]').dispatchEvent('click');
		expect(await v.page.locator('button.ctrl[aria-label="Informações técnicas"]').getAttribute('aria-pressed')).toBe('true');
		await expect.poll(opacity).toBe('0');

		await v.page.locator('.player').hover();
		await expect.poll(opacity).toBe('1');
		await v.page.mouse.move(5, 5);
		await expect.poll(opacity).toBe('0');

		await v.page.locator('button.ctrl[aria-label="Tela cheia"]').focus();
		await expect.poll(opacity).toBe('1');
		await v.page.locator('button.ctrl[aria-label="Tela cheia"]').blur();
		await expect.poll(opacity).toBe('0');
		await v.context.close();
	});

	it('always shows the control bar where the primary input cannot hover', async () => {
		const v = await open({ context: { hasTouch: true, isMobile: true } });
		expect(await v.page.evaluate(() => matchMedia('(hover: none)').matches)).toBe(true);
		await emit(v.page, live);
		await expect.poll(() => v.page.locator('.controls').evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
		await v.context.close();
	});

	it('ends the subscription first and then destroys the session when the page is left', async () => {
		const v = await open();
		await emit(v.page, live);
		await v.page.evaluate(() => (window as unknown as { __viewer: ViewerHarness }).__viewer.leave());
		await expect.poll(() => sessionCalls(v.page)).toContain('destroy');
		const calls = await sessionCalls(v.page);
		expect(calls.slice(calls.indexOf('unsubscribe'))).toEqual(['unsubscribe', 'destroy']);
		expect(await session(v.page, (s) => s.listeners())).toBe(0);
		await v.context.close();
	});

	it('destroys a session that comes after the page was left, and never loads it', async () => {
		const v = await open({ hold: true });
		await v.page.evaluate(() => {
			const h = (window as unknown as { __viewer: ViewerHarness }).__viewer;
			h.leave();
			h.openModule();
		});
		await expect.poll(() => sessionCalls(v.page)).toEqual(['destroy']);
		await v.page.waitForTimeout(100);
		expect(await sessionCalls(v.page)).toEqual(['destroy']);
		await v.context.close();
	});
});
