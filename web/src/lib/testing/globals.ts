// Stand-ins for the browser globals that the capability and storage modules read.

import { vi } from 'vitest';
import { resetBrowserProfileCache } from '../browser';
import { saveCalibration } from '../calibration';

export class MemoryStorage implements Storage {
	#items = new Map<string, string>();
	get length() {
		return this.#items.size;
	}
	clear() {
		this.#items.clear();
	}
	getItem(key: string) {
		return this.#items.has(key) ? (this.#items.get(key) as string) : null;
	}
	key(index: number) {
		return [...this.#items.keys()][index] ?? null;
	}
	removeItem(key: string) {
		this.#items.delete(key);
	}
	setItem(key: string, value: string) {
		this.#items.set(key, String(value));
	}
}

export const agents = {
	chrome:
		'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36',
	firefox: 'Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0',
	edge: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0',
	opera:
		'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 OPR/115.0.0.0',
	safari:
		'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15',
	webkitgtk: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'
};

/** Installs a navigator with this agent (and optional codec capabilities) and forgets the cached profile. */
export function useBrowser(userAgent: string, options: { codecs?: string[] | null; brands?: string[] } = {}) {
	vi.stubGlobal('navigator', {
		userAgent,
		userAgentData: options.brands ? { brands: options.brands.map((brand) => ({ brand })) } : undefined
	});
	if (options.codecs === undefined) vi.stubGlobal('RTCRtpSender', undefined);
	else
		vi.stubGlobal('RTCRtpSender', {
			getCapabilities: () =>
				options.codecs === null ? null : { codecs: options.codecs!.map((c) => ({ mimeType: `video/${c}` })) }
		});
	resetBrowserProfileCache();
}

export function useLocalStorage(storage: Storage = new MemoryStorage()): Storage {
	vi.stubGlobal('localStorage', storage);
	return storage;
}

export function resetGlobals() {
	vi.unstubAllGlobals();
	resetBrowserProfileCache();
}

/** Stores a fresh calibration of this brand and mode (the storage must be installed first). */
export function calibrate(brand: string, mode: string, achievedFps: number) {
	saveCalibration({
		engine: 'x',
		brand,
		mode,
		codec: 'h264',
		achievedFps,
		achievedHeight: 720,
		hardwareEncode: null,
		measuredAt: Date.now()
	});
}
