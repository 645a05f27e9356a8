// Shared set-up of the browser tests: Debian's Chromium driven by playwright-core against the
// web-service stand-in that serves web/build at VORLUNE_APP_URL.

import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { it } from 'vitest';

import { homeEnv, tmpIn } from '../../../tests/support/browsers/home.mjs';
import { LOOPBACK_ONLY_CHROMIUM_ARGS } from '../../../tests/support/browsers/loopback_only.mjs';

export const appUrl = process.env.VORLUNE_APP_URL?.replace(/\/$/, '');
export const outputDir = process.env.VORLUNE_TEST_OUTPUT;

// Skips that cannot hide a missing part: under VORLUNE_REQUIRE_ALL=1 (scripts/test.sh sets it) a
// suite whose environment lacks something fails with the reason instead of skipping.
const STRICT_VARIABLE = 'VORLUNE_REQUIRE_ALL';
export const strictMode = () => !!process.env[STRICT_VARIABLE] && process.env[STRICT_VARIABLE] !== '0';

/** For `describe.skipIf`: whether a suite cannot run, `lack` saying what is missing (or false).
 * In strict mode the suite is still left out, and a failing test with the reason takes its place. */
export function lacking(lack: string | false | undefined): boolean {
	if (!lack) return false;
	if (strictMode()) {
		it(`has what it needs: ${lack}`, () => {
			throw new Error(`${lack} (${STRICT_VARIABLE} is set: a missing part fails instead of skipping)`);
		});
	} else console.warn(`skipped: ${lack}`);
	return true;
}

/** The suites that need the stand-in of the local stack. */
export const lackingStack = () => lacking(!appUrl && 'VORLUNE_APP_URL is not set (start the local stack first)');

export const CHROMIUM = process.env.VORLUNE_CHROMIUM ?? '/usr/bin/chromium';

let browser: Browser | undefined;

export async function launch(): Promise<Browser> {
	// playwright gives every launch a fresh, temporary --user-data-dir of its own; the home where
	// Chromium keeps its crash reports, caches and temporary files is the browser's own too.
	if (browser) return browser;
	const home = mkdtempSync(path.join(os.tmpdir(), 'vorlune-web-chromium-home-'));
	const removeHome = () => rmSync(home, { recursive: true, force: true });
	try {
		browser = await chromium.launch({
			executablePath: CHROMIUM,
			headless: true,
			args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', ...LOOPBACK_ONLY_CHROMIUM_ARGS],
			env: { ...homeEnv(home), TMPDIR: tmpIn(home) }
		});
	} catch (err) {
		removeHome();
		throw err;
	}
	browser.on('disconnected', removeHome);
	return browser;
}

export async function closeBrowser(): Promise<void> {
	await browser?.close();
	browser = undefined;
}

export interface Watched {
	context: BrowserContext;
	page: Page;
	/** console errors, minus the network ones that a failure test provokes on purpose */
	consoleErrors: string[];
	cspViolations(): Promise<string[]>;
}

export interface OpenOptions {
	javaScriptEnabled?: boolean;
	shell?: FakeShellOptions;
	session?: Record<string, string>;
	viewport?: { width: number; height: number };
	userAgent?: string;
	/** runs in the page before its own scripts */
	initScript?: string;
}

export async function openPage(options: OpenOptions = {}): Promise<Watched> {
	const b = await launch();
	const context = await b.newContext({
		javaScriptEnabled: options.javaScriptEnabled ?? true,
		viewport: options.viewport ?? { width: 760, height: 680 },
		permissions: ['clipboard-read', 'clipboard-write'],
		userAgent: options.userAgent
	});
	if (options.initScript) await context.addInitScript(options.initScript);
	await context.addInitScript(() => {
		const w = window as unknown as { __csp: string[] };
		w.__csp = [];
		document.addEventListener('securitypolicyviolation', (e) => {
			w.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
		});
	});
	if (options.session) {
		await context.addInitScript((entries) => {
			for (const [k, v] of Object.entries(entries)) sessionStorage.setItem(k, v);
		}, options.session);
	}
	if (options.shell) await context.addInitScript(installFakeShell, options.shell);
	const page = await context.newPage();
	const consoleErrors: string[] = [];
	page.on('console', (msg) => {
		if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) consoleErrors.push(msg.text());
	});
	page.on('pageerror', (error) => consoleErrors.push(String(error)));
	return {
		context,
		page,
		consoleErrors,
		cspViolations: () => page.evaluate(() => (window as unknown as { __csp: string[] }).__csp ?? [])
	};
}

/** Waits until the router has taken the document over (its announcer appears once it has mounted). */
export async function hydrated(page: Page): Promise<void> {
	await page.locator('#svelte-announcer').waitFor({ state: 'attached' });
}

export async function screenshot(page: Page, name: string): Promise<void> {
	if (!outputDir) return;
	mkdirSync(outputDir, { recursive: true });
	await page.waitForTimeout(400); // let transitions settle
	await page.screenshot({ path: path.join(outputDir, `web-${name}.png`) });
}

// ---- the stand-in's test controls

/** An Authorization value as the stand-in's request log keeps it: the scheme and a fingerprint. */
export function loggedAuthorization(value: string): string {
	const match = /^(\S+)\s+(.*)$/.exec(value);
	const [scheme, credential] = match ? [match[1], match[2]] : ['', value];
	const digest = createHash('sha256').update(credential).digest('hex').slice(0, 16);
	return `${scheme}${scheme ? ' ' : ''}sha256:${digest}`;
}

const TEST_ROUTE_TIMEOUT_MS = 15_000;

/** Calls a route under /__test/ with the run's test secret, which the stack's env file holds. It is
 * bounded: a failure names the method and path (never the secret). */
export async function testRoute(pathname: string, init: RequestInit = {}): Promise<Response> {
	const headers = new Headers(init.headers);
	headers.set('x-vorlune-test-secret', process.env.VORLUNE_STANDIN_TEST_SECRET ?? '');
	const name = `${init.method ?? 'GET'} ${pathname.split('?')[0]}`;
	try {
		return await fetch(`${appUrl}${pathname}`, { ...init, headers, signal: AbortSignal.timeout(TEST_ROUTE_TIMEOUT_MS) });
	} catch (error) {
		const e = error as Error & { cause?: { message?: string } };
		if (e.name === 'TimeoutError') throw new Error(`${name}: no answer within ${TEST_ROUTE_TIMEOUT_MS / 1000} s`);
		throw new Error(`${name}: ${e.message}${e.cause?.message ? ` (${e.cause.message})` : ''}`);
	}
}

export async function resetStandin(): Promise<void> {
	await testRoute('/__test/reset', { method: 'POST' });
}

export interface RecordedRequest {
	method: string;
	path: string;
	headers: Record<string, string>;
	body: string;
	bodyTruncated: boolean;
	status: number | null;
}

export async function recordedRequests(): Promise<RecordedRequest[]> {
	return (await testRoute('/__test/requests')).json();
}

export async function apiRequests(): Promise<RecordedRequest[]> {
	return (await recordedRequests()).filter((r) => r.path.startsWith('/api/'));
}

export async function injectFault(rule: { path: string; method?: string; status?: number; delayMs?: number; body?: string; times?: number }) {
	const response = await testRoute('/__test/fail', { method: 'POST', body: JSON.stringify(rule) });
	if (!response.ok) throw new Error(`fault rule refused: ${await response.text()}`);
}

export interface CreatedStream {
	slug: string;
	ownerSecret: string;
	mode: string;
	audioRequested: boolean;
}

export async function createStreamDirectly(record: Partial<CreatedStream> = {}): Promise<CreatedStream> {
	const response = await testRoute('/__test/streams', { method: 'POST', body: JSON.stringify(record) });
	return response.json();
}

/** The public settings the served build was made with. */
export async function builtSettings(): Promise<Record<string, string>> {
	const text = await (await fetch(`${appUrl}/_app/env.js`)).text();
	const settings: Record<string, string> = {};
	for (const [, key, value] of text.matchAll(/(PUBLIC_[A-Z_]+):"([^"]*)"/g)) settings[key] = value;
	return settings;
}

export const ownerKey = (slug: string) => `brintor:owner:${slug}`;

// ---- a stand-in for the desktop shell's script bridge, injected before the page's own scripts

export interface FakeShellOptions {
	windows?: { id: number; title: string; process_name: string }[];
	/** command name → refusal text */
	refuse?: Record<string, string>;
	/** commands whose answer waits until the test calls __fakeShell.release(cmd) */
	hold?: string[];
}

export interface ShellCall {
	cmd: string;
	args: unknown;
}

// Runs inside the page; keep it self-contained.
function installFakeShell(options: FakeShellOptions) {
	const calls: { cmd: string; args: unknown }[] = [];
	const handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
	const held = new Map<string, (() => void)[]>();
	const state = { ...options, refuse: { ...(options.refuse ?? {}) }, hold: [...(options.hold ?? [])] };
	const shell = {
		invoke(cmd: string, args?: unknown) {
			calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
			const answer = () => {
				if (Object.prototype.hasOwnProperty.call(state.refuse, cmd)) return Promise.reject(state.refuse[cmd]);
				if (cmd === 'list_windows') return Promise.resolve(state.windows ?? []);
				return Promise.resolve(null);
			};
			if (!state.hold.includes(cmd)) return answer();
			return new Promise((resolve, reject) => {
				const list = held.get(cmd) ?? [];
				list.push(() => answer().then(resolve, reject));
				held.set(cmd, list);
			});
		},
		listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
			calls.push({ cmd: 'plugin:event|listen', args: { event } });
			const set = handlers.get(event) ?? new Set();
			set.add(handler);
			handlers.set(event, set);
			return Promise.resolve(async () => {
				set.delete(handler);
			});
		}
	};
	Object.defineProperty(window, '__VORLUNE_SHELL__', { value: shell });
	Object.defineProperty(window, '__fakeShell', {
		value: {
			calls,
			emit(event: string, payload: unknown) {
				for (const h of handlers.get(event) ?? []) h({ event, payload });
			},
			listeners: (event: string) => handlers.get(event)?.size ?? 0,
			setWindows(windows: FakeShellOptions['windows']) {
				state.windows = windows;
			},
			refuse(cmd: string, text: string | null) {
				if (text === null) delete state.refuse[cmd];
				else state.refuse[cmd] = text;
			},
			hold(cmd: string, on: boolean) {
				state.hold = on ? [...state.hold, cmd] : state.hold.filter((c) => c !== cmd);
			},
			release(cmd: string) {
				for (const go of held.get(cmd) ?? []) go();
				held.delete(cmd);
			}
		}
	});
}

export async function shellCalls(page: Page): Promise<ShellCall[]> {
	return page.evaluate(() => (window as unknown as { __fakeShell: { calls: ShellCall[] } }).__fakeShell.calls);
}

export async function commands(page: Page, cmd: string): Promise<ShellCall[]> {
	return (await shellCalls(page)).filter((c) => c.cmd === cmd);
}

export async function emitSnapshot(page: Page, payload: Record<string, unknown>): Promise<void> {
	await page.evaluate(
		(p) =>
			(window as unknown as { __fakeShell: { emit(e: string, p: unknown): void } }).__fakeShell.emit(
				'publisher://snapshot',
				p
			),
		payload
	);
}

export function nativeSnapshot(over: Record<string, unknown> = {}): Record<string, unknown> {
	return {
		state: 'connecting',
		error: null,
		viewers: 0,
		live_since: null,
		audio: 'off',
		width: null,
		height: null,
		fps: null,
		bitrate_kbps: null,
		rtt_ms: null,
		hardware_encoder: null,
		...over
	};
}
