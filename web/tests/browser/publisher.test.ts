// The studio page's in-browser publisher where the real screen capture cannot be made to fail on
// purpose: the browser's getDisplayMedia is replaced before the page's own scripts run. The main road
// with the real capture and the real media server is in tests/support/test/browser_publisher.test.mjs.

import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import {
	apiRequests,
	appUrl,
	closeBrowser,
	createStreamDirectly,
	injectFault,
	lackingStack,
	loggedAuthorization,
	openPage,
	ownerKey,
	resetStandin,
	type OpenOptions
} from './support';

const firefoxAgent = 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0';

// Runs in the page: every screen request fails as window.__captureFault says, or gives sound only.
function fakeCapture() {
	const w = window as unknown as { __captureFault: string; __returned: MediaStreamTrack[] };
	w.__captureFault = 'NotAllowedError';
	w.__returned = [];
	navigator.mediaDevices.getDisplayMedia = async () => {
		if (w.__captureFault === 'no-video') {
			const context = new AudioContext();
			const stream = context.createMediaStreamDestination().stream;
			w.__returned.push(...stream.getTracks());
			return stream;
		}
		throw new DOMException('refused', w.__captureFault);
	};
}

async function openStudio(record: { mode?: string; audioRequested?: boolean } = {}, options: OpenOptions = {}) {
	const stream = await createStreamDirectly({ mode: 'work', audioRequested: true, ...record });
	const w = await openPage({ initScript: `(${fakeCapture.toString()})()`, ...options, session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
	await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
	await expect.poll(() => w.page.locator('h1').textContent()).toBe('Pronto para transmitir');
	const start = w.page.locator('.go button.btn');
	return { ...w, stream, start };
}

const endRequests = async (slug: string) => (await apiRequests()).filter((r) => r.path === `/api/streams/${slug}/end`);
const errorNote = (w: { page: import('playwright-core').Page }) => w.page.locator('.note.error');

describe.skipIf(lackingStack())('the studio publishing from a browser, its failures', () => {
	beforeEach(resetStandin);
	afterAll(closeBrowser);

	it('prepares with the owner secret as bearer and shows the browser texts', async () => {
		const w = await openStudio();
		await expect.poll(() => w.start.textContent()).toBe('Iniciar transmissão');
		expect(await w.start.isDisabled()).toBe(false);
		const hostToken = (await apiRequests()).filter((r) => r.path === `/api/streams/${w.stream.slug}/host-token`);
		expect(hostToken).toHaveLength(1);
		expect(hostToken[0].headers.authorization).toBe(loggedAuthorization(`Bearer ${w.stream.ownerSecret}`));
		expect(await w.page.locator('.go .fineprint').textContent()).toBe(
			'O navegador vai pedir que você escolha uma aba, janela ou monitor.'
		);
		expect(await w.page.locator('[data-notice]').count()).toBe(0);
		expect(await w.page.locator('.tuning').count()).toBe(0);
		await w.context.close();
	});

	it.each(['NotAllowedError', 'AbortError'])('goes back to ready without a word when the picker ends in %s', async (fault) => {
		const w = await openStudio();
		await w.page.evaluate((f) => ((window as unknown as { __captureFault: string }).__captureFault = f), fault);
		await expect.poll(() => w.start.textContent()).toBe('Iniciar transmissão');
		await w.start.click();
		await expect.poll(() => w.page.evaluate(() => document.querySelector('.go button.btn')?.textContent)).toBe('Iniciar transmissão');
		expect(await w.start.isDisabled()).toBe(false);
		expect(await errorNote(w).count()).toBe(0);
		expect(await endRequests(w.stream.slug)).toEqual([]);
		await w.context.close();
	});

	it.each([
		['NotReadableError', 'A fonte ficou indisponível. A tela ou janela escolhida não pôde ser capturada. Tente outra fonte.'],
		['NotFoundError', 'Nenhuma fonte disponível. Não foi possível listar telas ou janelas para compartilhar.'],
		['no-video', 'A fonte ficou indisponível. A tela ou janela escolhida não pôde ser capturada. Tente outra fonte.']
	])('shows the catalogue texts for a capture ending in %s, and ends the stream only when left', async (fault, text) => {
		const w = await openStudio();
		await w.page.evaluate((f) => ((window as unknown as { __captureFault: string }).__captureFault = f), fault);
		await expect.poll(() => w.start.textContent()).toBe('Iniciar transmissão');
		await w.start.click();
		await expect.poll(() => errorNote(w).textContent()).toBe(text);
		expect(await w.start.textContent()).toBe('Preparando…');
		expect(await w.start.isDisabled()).toBe(true);
		if (fault === 'no-video') {
			// the sound the picker returned is not left running
			const states = await w.page.evaluate(() => (window as unknown as { __returned: MediaStreamTrack[] }).__returned.map((t) => t.readyState));
			expect(states).toEqual(['ended']);
		}
		expect(await endRequests(w.stream.slug)).toEqual([]);
		await w.page.locator('a.wordmark').click();
		await expect.poll(async () => (await endRequests(w.stream.slug)).length).toBe(1);
		await w.context.close();
	});

	it.each([
		['a refused host token', { status: 401 }, 'A transmissão foi interrompida. Ocorreu um erro na conexão. Você pode tentar novamente.'],
		['a host-token answer without token', { status: 200, body: '{}' }, 'A transmissão foi interrompida. Ocorreu um erro na conexão. Você pode tentar novamente.'],
		['an unreachable web service', 'abort', 'Não foi possível iniciar a captura. Ocorreu um erro inesperado ao acessar a tela. Tente novamente.']
	] as const)('ends in error after %s and sends the end notice with the bearer', async (_, fault, text) => {
		const stream = await createStreamDirectly({ mode: 'work', audioRequested: true });
		if (fault !== 'abort') await injectFault({ path: `^/api/streams/${stream.slug}/host-token$`, method: 'POST', ...fault });
		const w = await openPage({ session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
		if (fault === 'abort') await w.page.route('**/host-token', (route) => route.abort('connectionrefused'));
		await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
		await expect.poll(() => errorNote(w).textContent()).toBe(text);
		expect(await w.page.locator('.go button.btn').textContent()).toBe('Preparando…');
		await expect.poll(async () => (await endRequests(stream.slug)).length).toBe(1);
		expect((await endRequests(stream.slug))[0].headers.authorization).toBe(loggedAuthorization(`Bearer ${stream.ownerSecret}`));
		await w.context.close();
	});

	it.each([
		['on an insecure page', `Object.defineProperty(window, 'isSecureContext', { value: false })`, 'A captura de tela exige HTTPS. Rode em localhost ou publique com HTTPS.'],
		['without screen capture', `delete MediaDevices.prototype.getDisplayMedia`, 'Este navegador não compartilha tela. Use um navegador de desktop atualizado para transmitir.']
	])('says so %s and keeps the start button disabled once ready', async (_, initScript, note) => {
		const w = await openStudio({}, { initScript });
		await expect.poll(() => w.start.textContent()).toBe('Iniciar transmissão');
		expect(await w.start.isDisabled()).toBe(true);
		expect(await w.page.locator('.studio > .note:not(.error)').first().textContent()).toBe(note);
		expect(await w.page.locator('code.link').count()).toBe(1);
		await w.context.close();
	});

	it('in Chromium with a Firefox user agent shows its notices and the tuning list behind its toggle', async () => {
		const w = await openStudio({ mode: 'gaming', audioRequested: true }, { userAgent: firefoxAgent });
		const notices = await w.page.locator('[data-notice]').evaluateAll((els) =>
			els.map((e) => [e.getAttribute('data-notice'), e.className.includes('warn'), e.textContent])
		);
		expect(notices).toEqual([
			['no-screen-audio', true, expect.stringMatching(/^Firefox \/ Zen não compartilha o áudio do sistema/)],
			['fps-downgraded', true, 'Em Firefox / Zen esperamos cerca de 30 FPS neste perfil, abaixo dos 60 FPS-alvo. Vamos pedir 60 FPS mesmo assim e medir o resultado real.']
		]);
		const toggle = w.page.locator('.tuning button.tuning-toggle');
		expect(await toggle.textContent()).toBe('Ver ajustes manuais deste navegador');
		expect(await w.page.locator('.tuning-list').count()).toBe(0);
		await toggle.click();
		expect(await toggle.textContent()).toBe('Ocultar ajustes manuais deste navegador');
		expect(await w.page.locator('.tuning .fineprint').textContent()).toBe(
			'O Firefox não expõe piso de bitrate para páginas. Estas prefs valem só para a sua máquina:'
		);
		expect(await w.page.locator('.tuning-list li code').allTextContents()).toEqual([
			'about:config → media.peerconnection.video.min_bitrate = 2000 (kbps)',
			'about:config → media.peerconnection.video.start_bitrate = 4000 (kbps)',
			'about:config → media.webrtc.hw.h264.enabled = true (se a máquina tiver encoder H.264)'
		]);
		await toggle.click();
		expect(await w.page.locator('.tuning-list').count()).toBe(0);
		await w.context.close();
	});
});
