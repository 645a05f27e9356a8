import { createHash } from 'node:crypto';
import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import {
	apiRequests,
	appUrl,
	closeBrowser,
	hydrated,
	injectFault,
	lackingStack,
	openPage,
	type OpenOptions,
	ownerKey,
	resetStandin,
	screenshot,
	type Watched
} from './support';
import { fakeDownloadUrl, withDownloadSetting } from './fake-settings';

describe.skipIf(lackingStack())('home page', () => {
	beforeEach(resetStandin);
	afterAll(closeBrowser);

	const cards = (w: Watched) => w.page.locator('.m-spec').allTextContents();

	it('is complete without scripts, and its start-up script matches the policy digest', async () => {
		const w = await openPage({ javaScriptEnabled: false });
		await w.page.goto(`${appUrl}/`);
		await expect(w.page.locator('h1').textContent()).resolves.toBe('Sua tela, ao vivo por um link.');
		expect(await cards(w)).toEqual(['1080p · 30 FPS · 8 Mbps', '720p · 60 FPS · 8 Mbps']);
		expect(await w.page.locator('.titlebar').count()).toBe(0);
		// the stack's build has no installer to offer
		expect(await w.page.locator('a.download').count()).toBe(0);
		expect(await w.page.locator('button.btn').textContent()).toBe('Criar transmissão');
		expect(await w.page.locator('button.btn').isEnabled()).toBe(true);
		expect(await w.page.locator('label.mode.selected .m-name').textContent()).toBe('Geral');
		expect(await w.page.title()).toBe('Vorlune — compartilhe uma tela por um link');

		for (const document of ['/index.html', '/200.html']) {
			const html = await (await fetch(`${appUrl}${document}`)).text();
			const policy = /http-equiv="content-security-policy" content="([^"]+)"/.exec(html)?.[1] ?? '';
			const script = /<script>([\s\S]*?)<\/script>/.exec(html)?.[1] ?? '';
			const digest = createHash('sha256').update(script).digest('base64');
			expect(policy).toContain(`script-src 'self' 'sha256-${digest}'`);
			expect(policy.split('; ').map((d) => d.split(' ')[0])).toEqual([
				'default-src',
				'worker-src',
				'connect-src',
				'img-src',
				'media-src',
				'object-src',
				'script-src',
				'style-src',
				'base-uri'
			]);
		}
		await w.context.close();
	});

	it('served by the stack, has no link to /download and no link that answers 404, before and after its scripts run', async () => {
		for (const javaScriptEnabled of [false, true]) {
			const w = await openPage({ javaScriptEnabled });
			await w.page.goto(`${appUrl}/`);
			if (javaScriptEnabled) await hydrated(w.page);
			const links = await w.page.locator('[href]').evaluateAll((els) =>
				els.map((e) => ({ tag: e.tagName.toLowerCase(), href: (e as HTMLAnchorElement | HTMLLinkElement).href }))
			);
			expect(links.length).toBeGreaterThan(0);
			const own = links.filter((l) => !l.href.startsWith('data:'));
			// nothing beyond the stack is asked
			expect(own.filter((l) => new URL(l.href).origin !== new URL(appUrl!).origin)).toEqual([]);
			const answers = [];
			for (const { tag, href } of own) answers.push({ tag, href, status: (await w.page.request.get(href)).status() });
			expect(answers.filter((a) => a.status === 404)).toEqual([]);
			expect(own.filter((l) => new URL(l.href).pathname === '/download')).toEqual([]);
			expect(await w.page.getByText('Baixar para Windows').count()).toBe(0);
			// a link the router takes would show its own 404 without asking the server
			for (const { href } of own.filter((l) => l.tag === 'a')) {
				await w.page.goto(href);
				expect(await w.page.locator('h1').first().textContent()).not.toBe('404');
			}
			await w.context.close();
		}
	});

	it('with a download setting, shows the download block in a browser: the installer\'s address, same tab, no referrer', async () => {
		const w = await openPage();
		await withDownloadSetting(w.page);
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		const link = w.page.locator('.paths a.download');
		await link.waitFor();
		expect(await link.getAttribute('href')).toBe(fakeDownloadUrl);
		expect(await link.getAttribute('rel')).toBe('noopener noreferrer');
		expect(await link.getAttribute('target')).toBeNull();
		expect(await link.locator('.dl-title').textContent()).toBe('Baixar para Windows');
		expect(await link.locator('.dl-sub').textContent()).toBe('App nativo — mais desempenho, sem aba do navegador aberta');
		expect(await w.page.locator('.paths-sep[role="separator"]').textContent()).toBe('ou continue aqui');
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('blocks a start-up script that no longer matches its digest', async () => {
		const w = await openPage();
		await w.page.route(`${appUrl}/`, async (route) => {
			const response = await route.fetch();
			const html = (await response.text()).replace('base: ""', 'base: "" ');
			await route.fulfill({ response, body: html });
		});
		await w.page.goto(`${appUrl}/`);
		await w.page.waitForLoadState('networkidle');
		expect(await w.cspViolations()).toContain('script-src-elem inline');
		expect(await w.page.locator('#svelte-announcer').count()).toBe(0);
		// the prerendered page still shows
		expect(await w.page.locator('h1').textContent()).toBe('Sua tela, ao vivo por um link.');
		await w.context.close();
	});

	it('stacks the profile cards in one column on a narrow screen', async () => {
		const w = await openPage({ viewport: { width: 400, height: 800 } });
		await w.page.goto(`${appUrl}/`);
		const [first, second] = await w.page.locator('label.mode').evaluateAll((els) =>
			els.map((e) => e.getBoundingClientRect().toJSON())
		);
		expect(second.top).toBeGreaterThanOrEqual(first.bottom);
		expect(second.left).toBe(first.left);
		await w.context.close();
	});

	it('serves the version and robots files', async () => {
		const version = await (await fetch(`${appUrl}/_app/version.json`)).json();
		expect(version.version).toMatch(/^\d{13}$/);
		expect(await (await fetch(`${appUrl}/robots.txt`)).text()).toBe(
			'# allow crawling everything by default\nUser-agent: *\nDisallow:\n'
		);
	});

	it('comes alive in a browser without the desktop chrome and without policy violations', async () => {
		const w = await openPage();
		await w.page.goto(`${appUrl}/`);
				await hydrated(w.page);
		await w.page.locator('label.mode').nth(1).click();
		await expect.poll(() => w.page.locator('label.mode.selected .m-name').textContent()).toBe('Jogos');
		expect(await w.page.locator('.titlebar').count()).toBe(0);
		expect(await w.page.locator('.app-shell.native').count()).toBe(0);
		expect(await w.page.locator('link[rel="icon"]').getAttribute('href')).toMatch(/^data:image\/svg\+xml,/);
		expect(await cards(w)).toEqual(['1080p · 30 FPS · 8 Mbps', '720p · 60 FPS · 8 Mbps']);
		expect(await w.page.locator('p.note').count()).toBe(0);
		await w.page.locator('label.mode').first().click();
		await screenshot(w.page, 'home');
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('creates the stream, keeps its secret in the tab and moves to the studio without reloading', async () => {
		const w = await openPage();
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		await w.page.evaluate(() => ((window as unknown as { __sameDocument: boolean }).__sameDocument = true));
		await w.page.locator('label.mode').nth(1).click();
		await w.page.locator('label.switch').click();
		await w.page.locator('button.btn', { hasText: 'Criar transmissão' }).click();
		await w.page.waitForURL(/\/broadcast\/[^/]+$/);
		const slug = decodeURIComponent(new URL(w.page.url()).pathname.split('/').pop()!);

		// The studio reads the record, then gets ready to publish with a host token: each once.
		const start = w.page.locator('button.btn', { hasText: 'Iniciar transmissão' });
		await expect.poll(() => start.isEnabled()).toBe(true);
		const [create, read, hostToken, ...more] = await apiRequests();
		expect(create.method).toBe('POST');
		expect(create.path).toBe('/api/streams');
		expect(create.headers['content-type']).toBe('application/json');
		expect(create.body).toBe('{"mode":"gaming","audioRequested":false}');
		expect(read).toMatchObject({ method: 'GET', path: `/api/streams/${encodeURIComponent(slug)}` });
		expect(hostToken).toMatchObject({ method: 'POST', path: `/api/streams/${encodeURIComponent(slug)}/host-token` });
		expect(more).toEqual([]);

		const secret = await w.page.evaluate((key) => sessionStorage.getItem(key), ownerKey(slug));
		expect(secret).toMatch(/.{8,}/);
		expect(await w.page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
		await expect.poll(() => w.page.locator('h1').textContent()).toBe('Pronto para transmitir');
		expect(await w.page.locator('.eyebrow').textContent()).toBe('Estúdio · Jogos');
		expect(await w.page.title()).toBe('Estúdio · Vorlune');
		expect(await w.cspViolations()).toEqual([]);
		expect(w.consoleErrors).toEqual([]);
		await w.context.close();
	});

	it('sends one request for a double click and shows "Criando…" meanwhile', async () => {
		await injectFault({ path: '^/api/streams$', method: 'POST', status: 429, delayMs: 1200 });
		const w = await openPage();
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		const button = w.page.locator('.console button.btn');
		await button.dblclick();
		await expect.poll(() => button.textContent()).toBe('Criando…');
		expect(await button.isDisabled()).toBe(true);
		await expect.poll(() => w.page.locator('p.note.error').textContent()).toBe(
			'Muitas transmissões criadas. Aguarde um instante.'
		);
		expect((await apiRequests()).filter((r) => r.method === 'POST')).toHaveLength(1);
		expect(await button.textContent()).toBe('Criar transmissão');
		await w.context.close();
	});

	it.each([
		['status 500', { status: 500 }, 'Não foi possível criar a transmissão. Tente novamente.'],
		['status 403', { status: 403 }, 'Não foi possível criar a transmissão. Tente novamente.'],
		['an answer that is not JSON', { status: 201, body: '<html>oops</html>' }, 'Sem conexão com o servidor. Tente novamente.'],
		['an answer without a slug', { status: 201, body: '{"ownerSecret":"x"}' }, 'Sem conexão com o servidor. Tente novamente.']
	])('shows the failure text for %s, keeps it while the host changes choices and clears it on the next click', async (_, fault, text) => {
		await injectFault({ path: '^/api/streams$', method: 'POST', ...fault });
		const w = await openPage();
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		await w.page.locator('.console button.btn').click();
		const note = w.page.locator('p.note.error[role="alert"]');
		await expect.poll(() => note.textContent()).toBe(text);
		await w.page.locator('label.mode').nth(1).click();
		await w.page.locator('label.switch').click();
		expect(await note.textContent()).toBe(text);
		await injectFault({ path: '^/api/streams$', method: 'POST', status: 500, delayMs: 1500 });
		await w.page.locator('.console button.btn').click();
		await expect.poll(() => note.count()).toBe(0);
		await w.context.close();
	});

	it('shows the no-connection text when the request cannot be sent', async () => {
		const w = await openPage();
		await w.page.route('**/api/streams', (route) => route.abort('connectionrefused'));
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		await w.page.locator('.console button.btn').click();
		await expect.poll(() => w.page.locator('p.note.error').textContent()).toBe('Sem conexão com o servidor. Tente novamente.');
		await w.context.close();
	});

	const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0';
	const noScreenCapture = 'delete MediaDevices.prototype.getDisplayMedia;';

	it.each<[string, OpenOptions, string[], boolean]>([
		['a browser without system sound', { userAgent: firefox }, ['Este navegador não compartilha o áudio do sistema — só o vídeo será transmitido.'], true],
		['a browser without screen capture', { initScript: noScreenCapture }, ['Este navegador não compartilha tela. Use um navegador de desktop atualizado.'], false],
		['a fake desktop shell, whatever engine the user agent names', { userAgent: firefox, initScript: noScreenCapture, shell: {} }, [], true]
	])('notes for %s', async (_, options, notes, enabled) => {
		const w = await openPage(options);
		await w.page.goto(`${appUrl}/`);
		await hydrated(w.page);
		await expect.poll(() => w.page.locator('.m-spec').first().textContent()).toMatch(/30 FPS/);
		expect(await w.page.locator('p.note').allTextContents()).toEqual(notes);
		expect(await w.page.locator('.console button.btn').isEnabled()).toBe(enabled);
		if (options.userAgent === firefox && !('shell' in options)) {
			// the gecko engine is assumed to reach 30 frames a second
			expect(await w.page.locator('.m-spec').allTextContents()).toEqual(['1080p · 30 FPS · 8 Mbps', '720p · 30 FPS · 8 Mbps']);
			await w.page.locator('label.switch').click();
			await expect.poll(() => w.page.locator('p.note').count()).toBe(0);
		}
		await w.context.close();
	});

	it.each(['/broadcast/', '/broadcast/a/b', '/nowhere'])('answers %s with the router\'s 404', async (address) => {
		const w = await openPage();
		await w.page.goto(`${appUrl}${address}`);
		await expect.poll(() => w.page.locator('h1').textContent()).toBe('404');
		expect(await w.page.locator('h1 + p').textContent()).toBe('Not Found');
		expect(await w.cspViolations()).toEqual([]);
		await w.context.close();
	});
});
