import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
	apiRequests,
	appUrl,
	builtSettings,
	closeBrowser,
	commands,
	createStreamDirectly,
	emitSnapshot,
	injectFault,
	lackingStack,
	nativeSnapshot,
	openPage,
	ownerKey,
	resetStandin,
	screenshot,
	type FakeShellOptions
} from './support';
import { withDownloadSetting } from './fake-settings';

const windows = [
	{ id: 4194311, title: '<img src=x onerror="window.__pwned=1">Editor — notas.txt', process_name: 'gedit' },
	{
		id: 6291459,
		title: 'Uma janela com um título muito comprido que não cabe numa linha só do diálogo de fontes',
		process_name: '   processo-com-um-nome-extremamente-longo-que-nao-cabe-de-jeito-nenhum'
	},
	{ id: 8388615, title: 'Sem nome', process_name: '\u2014' }
];

async function studio(shell: FakeShellOptions = { windows }, record: { mode?: string; audioRequested?: boolean } = {}) {
	const stream = await createStreamDirectly({ mode: 'work', audioRequested: false, ...record });
	const w = await openPage({ shell, session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
	await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
	await expect.poll(() => w.page.locator('.go button.btn').first().textContent()).toBe('Iniciar transmissão');
	return { ...w, stream };
}

async function cellTexts(page: Page) {
	return page.locator('.cluster .cell').evaluateAll((els) =>
		els.map((e) => [e.querySelector('.datalabel')!.textContent, e.querySelector('.value')!.textContent])
	);
}

describe.skipIf(lackingStack())('in Chromium with a fake desktop shell', () => {
	beforeEach(resetStandin);
	afterAll(closeBrowser);

	it('draws the title bar, whose buttons send the window commands for "main", and no download block even with a download setting', async () => {
		const w = await openPage({ shell: {} });
		await withDownloadSetting(w.page);
		await w.page.goto(`${appUrl}/`);
		const bar = w.page.locator('.titlebar');
		await bar.waitFor();
		expect(await bar.getAttribute('data-vorlune-drag-region')).toBe('');
		expect(await w.page.locator('.titlebar .brand').getAttribute('data-vorlune-drag-region')).toBe('');
		expect(await w.page.locator('.titlebar .controls [data-vorlune-drag-region]').count()).toBe(0);
		expect(await w.page.locator('.app-shell.native').count()).toBe(1);
		// the prerendered page moves down below the bar and inside the 1px frame
		await expect.poll(() => w.page.locator('.field').evaluate((e) => e.getBoundingClientRect().top)).toBe(35);

		expect(await w.page.locator('a.download').count()).toBe(0);
		expect(await w.page.locator('.m-spec').allTextContents()).toEqual([
			'Resolução Adaptativa · 30 FPS · 8 Mbps',
			'Resolução Adaptativa · 60 FPS · 8 Mbps'
		]);

		await w.page.getByRole('button', { name: 'Minimizar' }).click();
		await w.page.getByRole('button', { name: 'Fechar' }).click();
		await expect.poll(async () => (await commands(w.page, 'plugin:window|close')).length).toBe(1);
		expect(await commands(w.page, 'plugin:window|minimize')).toEqual([
			{ cmd: 'plugin:window|minimize', args: { label: 'main' } }
		]);
		expect(await commands(w.page, 'plugin:window|close')).toEqual([{ cmd: 'plugin:window|close', args: { label: 'main' } }]);
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('lists the windows on every opening and refresh, as text, and reports a failed listing', async () => {
		const w = await studio({ windows, hold: ['list_windows'] });
		await w.page.locator('.source-row').click();
		const dialog = w.page.getByRole('dialog', { name: 'Escolher fonte' });
		await dialog.waitFor();
		expect(await dialog.locator('.state').textContent()).toBe('Procurando janelas abertas…');
		expect(await dialog.locator('.hint').textContent()).toBe(
			'O áudio acompanha a janela escolhida — captura só o som do programa dono dela, não o sistema inteiro.'
		);
		expect(await dialog.getByRole('button', { name: 'Atualizar lista' }).isDisabled()).toBe(true);
		await w.page.evaluate(() => (window as any).__fakeShell.release('list_windows'));
		await expect.poll(() => dialog.locator('.row').count()).toBe(4);

		const rows = await dialog.locator('.row').evaluateAll((els) =>
			els.map((e) => [
				e.querySelector('.badge')!.textContent!.trim(),
				e.querySelector('.title')!.textContent,
				e.querySelector('.sub')!.textContent,
				e.classList.contains('selected'),
				e.querySelector('.check')?.textContent ?? ''
			])
		);
		expect(rows).toEqual([
			['', 'Tela inteira', 'Monitor primário · áudio do sistema', true, '✓'],
			['G', windows[0].title, 'gedit', false, ''],
			['P', windows[1].title, windows[1].process_name, false, ''],
			['—', 'Sem nome', '—', false, '']
		]);
		expect(await w.page.evaluate(() => (window as any).__pwned)).toBeUndefined();
		expect(await dialog.locator('img').count()).toBe(0);
		// long texts stay on one line inside the panel
		const title = dialog.locator('.row .title').nth(2);
		expect(await title.evaluate((e) => e.scrollWidth > e.clientWidth)).toBe(true);
		await screenshot(w.page, 'picker');

		await w.page.evaluate(() => {
			(window as any).__fakeShell.hold('list_windows', false);
			(window as any).__fakeShell.refuse('list_windows', 'XQueryTree falhou');
		});
		await dialog.getByRole('button', { name: 'Atualizar lista' }).click();
		await expect.poll(() => dialog.locator('.state.error').textContent()).toBe(
			'Não deu pra listar as janelas abertas. Tenta de novo.'
		);
		expect(await dialog.locator('.row').count()).toBe(1);

		// a click on the panel's own parts keeps it open; one on the backdrop closes it
		await dialog.locator('.hint').click();
		await dialog.locator('h2').click();
		expect(await dialog.isVisible()).toBe(true);
		await w.page.mouse.click(10, 600);
		await expect.poll(() => dialog.count()).toBe(0);

		await w.page.evaluate(() => (window as any).__fakeShell.refuse('list_windows', null));
		await w.page.locator('.source-row').click();
		await expect.poll(() => dialog.locator('.row').count()).toBe(4);
		await dialog.getByRole('button', { name: 'Fechar' }).click();
		await expect.poll(() => dialog.count()).toBe(0);
		expect(await commands(w.page, 'list_windows')).toHaveLength(3);
		expect(await w.cspViolations()).toEqual([]);
		await w.context.close();
	});

	it('starts with the exact native arguments and follows the snapshots to live and ended', async () => {
		const w = await studio();
		const settings = await builtSettings();
		const cells = await cellTexts(w.page);
		expect(cells.at(-1)).toEqual(['Áudio', 'Não']);
		expect(cells[3][0]).toBe('Navegador');

		await w.page.locator('.source-row').click();
		const dialog = w.page.getByRole('dialog', { name: 'Escolher fonte' });
		await dialog.locator('.row', { hasText: 'gedit' }).click();
		await expect.poll(() => dialog.count()).toBe(0);
		expect(await w.page.locator('.source-value').textContent()).toBe(windows[0].title);
		expect(await commands(w.page, 'start_stream')).toEqual([]);

		await w.page.locator('.go button.btn', { hasText: 'Iniciar transmissão' }).click();
		await expect.poll(async () => (await commands(w.page, 'start_stream')).length).toBe(1);
		const [start] = await commands(w.page, 'start_stream');
		expect(JSON.stringify(start.args)).toBe(
			JSON.stringify({
				args: {
					slug: w.stream.slug,
					owner_secret: w.stream.ownerSecret,
					app_url: settings.PUBLIC_APP_URL,
					livekit_url: settings.PUBLIC_LIVEKIT_URL,
					fps: 30,
					degradation: 'maintain-resolution',
					max_bitrate_bps: 8000000,
					window_id: windows[0].id
				}
			})
		);
		// inside the desktop window the page itself never asks for a host token
		expect((await apiRequests()).map((r) => `${r.method} ${r.path}`)).toEqual([`GET /api/streams/${w.stream.slug}`]);

		await emitSnapshot(w.page, nativeSnapshot({ state: 'connecting' }));
		await expect.poll(() => w.page.locator('.go button.btn').first().textContent()).toBe('Preparando…');
		expect(await w.page.locator('main .trace, .shell > .trace').first().getAttribute('data-state')).toBe('ready');

		const since = (await w.page.evaluate(() => Date.now())) - 65_000;
		await emitSnapshot(
			w.page,
			nativeSnapshot({
				state: 'live',
				viewers: 2,
				live_since: since,
				audio: 'active',
				width: 1920,
				height: 1080,
				fps: 59.6,
				rtt_ms: 12.4,
				hardware_encoder: false
			})
		);
		await expect.poll(() => w.page.locator('h1').textContent()).toBe('No ar');
		expect(await w.page.locator('.aside .live').textContent()).toBe(' AO VIVO');
		const live = await cellTexts(w.page);
		expect(live.map(([label]) => label)).toEqual([
			'Duração',
			'Espectadores',
			'Resolução real',
			'FPS real',
			'FPS captura',
			'Fonte',
			'Bitrate',
			'RTT',
			'Codec',
			'Áudio'
		]);
		// the page clock ticks once a second, so it may lag by up to one
		expect(live[0][1]).toMatch(/^01:0[4-6]$/);
		expect(live.slice(1)).toEqual([
			['Espectadores', '2'],
			['Resolução real', '1920×1080'],
			['FPS real', '60'],
			['FPS captura', '—'],
			['Fonte', 'Janela'],
			['Bitrate', '—'],
			['RTT', '12 ms'],
			['Codec', 'H264'],
			['Áudio', 'Ativo']
		]);
		expect(await w.page.locator('.cell.accent .datalabel').textContent()).toBe('Duração');
		expect(await w.page.locator('p.note:not(.warn):not(.error)').first().textContent()).toBe(
			'Capturando 1920×1080 a 60 FPS.'
		);
		expect(await w.page.locator('p.note.warn').textContent()).toBe(
			'Sem GPU NVIDIA nesta máquina — codificando por software. Funciona, mas usa mais CPU e pode não sustentar bem o perfil Jogos.'
		);
		await screenshot(w.page, 'live');

		// a hardware tick: the bit rate shows and the software note goes
		await emitSnapshot(
			w.page,
			nativeSnapshot({ state: 'live', viewers: 2, live_since: since, audio: 'active', width: 1920, height: 1080, fps: 60, bitrate_kbps: 5230, rtt_ms: 12, hardware_encoder: true })
		);
		await expect.poll(async () => (await cellTexts(w.page))[6][1]).toBe('5.2 Mbps');
		expect(await w.page.locator('p.note.warn').count()).toBe(0);

		// switching to the whole screen while live
		await w.page.evaluate(() => (window as any).__fakeShell.hold('switch_source', true));
		await w.page.locator('.go.row button', { hasText: 'Trocar fonte' }).click();
		await dialog.locator('.row', { hasText: 'Tela inteira' }).click();
		const switchButton = w.page.locator('.go.row button').first();
		await expect.poll(() => switchButton.textContent()).toBe('Trocando…');
		expect(await switchButton.isDisabled()).toBe(true);
		await w.page.evaluate(() => (window as any).__fakeShell.release('switch_source'));
		await expect.poll(() => switchButton.textContent()).toBe('Trocar fonte');
		expect(await commands(w.page, 'switch_source')).toEqual([{ cmd: 'switch_source', args: { window_id: null } }]);
		await emitSnapshot(w.page, nativeSnapshot({ state: 'live', viewers: 2, live_since: since, audio: 'active', width: 2560, height: 1440, hardware_encoder: true }));
		await expect.poll(async () => (await cellTexts(w.page))[5][1]).toBe('Monitor');
		expect((await cellTexts(w.page))[2][1]).toBe('2560×1440');

		// stopping
		await w.page.locator('.go.row button', { hasText: 'Parar transmissão' }).click();
		const stopButton = w.page.locator('.go.row button').nth(1);
		await expect.poll(() => stopButton.textContent()).toBe('Parando…');
		expect(await stopButton.isDisabled()).toBe(true);
		expect(await commands(w.page, 'stop_stream')).toEqual([{ cmd: 'stop_stream', args: {} }]);
		expect(await w.page.locator('h1').textContent()).toBe('No ar');
		await emitSnapshot(w.page, nativeSnapshot({ state: 'ended' }));
		await expect.poll(() => w.page.locator('h1').textContent()).toBe('Transmissão encerrada');
		expect(await w.page.locator('.go a button').textContent()).toBe('Criar outra transmissão');
		expect(await w.page.locator('.aside .live').count()).toBe(0);
		await screenshot(w.page, 'ended');

		// leaving the page tells the native side to stop once more
		await w.page.locator('a.wordmark').click();
		await w.page.waitForURL(`${appUrl}/`);
		await expect.poll(async () => (await commands(w.page, 'stop_stream')).length).toBe(2);
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('shows a native failure as text and offers no start', async () => {
		const w = await studio(undefined, { mode: 'gaming', audioRequested: true });
		const text = 'fonte de captura inválida\n\nCaused by:\n    <b>sem largura da janela</b>';
		await w.page.locator('.go button.btn').first().click();
		await emitSnapshot(w.page, nativeSnapshot({ state: 'connecting' }));
		await emitSnapshot(w.page, nativeSnapshot({ state: 'live', width: 1280, height: 720, audio: 'active', live_since: Date.now() }));
		await emitSnapshot(w.page, nativeSnapshot({ state: 'error', error: text }));
		const note = w.page.locator('p.note.error[role="alert"]');
		await expect.poll(() => note.count()).toBe(1);
		expect(await note.locator('strong').textContent()).toBe('Erro na transmissão.');
		expect(await note.textContent()).toBe(`Erro na transmissão. ${text}`);
		expect(await note.locator('b').count()).toBe(0);
		expect(await w.page.locator('h1').textContent()).toBe('Pronto para transmitir');
		expect(await w.page.locator('.aside .live').count()).toBe(0);
		const start = w.page.locator('.go button.btn').first();
		expect(await start.textContent()).toBe('Preparando…');
		expect(await start.isDisabled()).toBe(true);
		expect(await w.page.locator('.eyebrow').textContent()).toBe('Estúdio · Jogos');
		const [startCall] = await commands(w.page, 'start_stream');
		expect(startCall.args).toMatchObject({ args: { fps: 60, degradation: 'maintain-framerate', window_id: null } });
		await w.context.close();
	});

	it('leaves the page as it was when the native side refuses a start', async () => {
		const w = await studio({ windows, refuse: { start_stream: 'já existe uma transmissão ativa nesta sessão' } });
		const start = w.page.locator('.go button.btn').first();
		await start.click();
		await expect.poll(async () => (await commands(w.page, 'start_stream')).length).toBe(1);
		expect(await start.textContent()).toBe('Iniciar transmissão');
		expect(await start.isEnabled()).toBe(true);
		expect(await w.page.locator('p.note.error').count()).toBe(0);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('creates nothing when the page is left before the stream record arrives', async () => {
		const stream = await createStreamDirectly();
		await injectFault({ path: `^/api/streams/${stream.slug}$`, method: 'GET', status: 200, delayMs: 3000, body: JSON.stringify({ mode: 'work', audioRequested: true }) });
		const w = await openPage({ shell: {}, session: { [ownerKey(stream.slug)]: stream.ownerSecret } });
		await w.page.goto(`${appUrl}/broadcast/${stream.slug}`);
		await expect.poll(() => w.page.locator('h2').textContent()).toBe('Abrindo o estúdio');
		await w.page.locator('a.wordmark').click();
		await w.page.waitForURL(`${appUrl}/`);
		// the record arrives 3 s after it was asked for; give it time to land on the left page
		await w.page.waitForTimeout(3500);
		expect(await commands(w.page, 'plugin:event|listen')).toEqual([]);
		expect(await commands(w.page, 'stop_stream')).toEqual([]);
		await w.context.close();
	});

	it('shows the viewer link under the service address', async () => {
		const w = await studio();
		const settings = await builtSettings();
		expect(await w.page.locator('code.link').textContent()).toBe(`${settings.PUBLIC_APP_URL}/s/${w.stream.slug}`);
		await w.context.close();
	});
});
