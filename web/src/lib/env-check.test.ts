import { describe, expect, it } from 'vitest';
import { checkPublicEnv } from './env-check';

const good = {
	PUBLIC_APP_URL: 'http://127.0.0.1:8787',
	PUBLIC_LIVEKIT_URL: 'wss://localhost:7443',
	PUBLIC_DOWNLOAD_URL: 'http://127.0.0.1:8787/download'
};

function failure(settings: unknown): string {
	try {
		checkPublicEnv(settings);
	} catch (error) {
		return (error as Error).message;
	}
	throw new Error('the check passed');
}

describe('checkPublicEnv', () => {
	it('passes valid settings, trims them, strips tabs and line breaks and drops other keys', () => {
		expect(
			checkPublicEnv({
				...good,
				PUBLIC_APP_URL: '  https://app.example/x\t \n',
				PUBLIC_LIVEKIT_URL: 'wss://media.exa\nmple',
				EXTRA: 'dropped'
			})
		).toEqual({
			PUBLIC_APP_URL: 'https://app.example/x',
			PUBLIC_LIVEKIT_URL: 'wss://media.example',
			PUBLIC_DOWNLOAD_URL: 'http://127.0.0.1:8787/download'
		});
	});

	it('accepts a missing download address and any URL scheme for the app address', () => {
		const { PUBLIC_DOWNLOAD_URL: _, ...rest } = good;
		expect(checkPublicEnv({ ...rest, PUBLIC_APP_URL: 'vorlune:app' })).not.toHaveProperty('PUBLIC_DOWNLOAD_URL');
	});

	it.each([
		[
			'an empty download address',
			{ ...good, PUBLIC_DOWNLOAD_URL: '' },
			'Invalid public environment:\n  - PUBLIC_DOWNLOAD_URL: Invalid URL'
		],
		[
			'an https media address',
			{ ...good, PUBLIC_LIVEKIT_URL: 'https://localhost:7443' },
			'Invalid public environment:\n  - PUBLIC_LIVEKIT_URL: Invalid string: must start with "wss://"'
		],
		[
			'a media address that is no URL at all',
			{ ...good, PUBLIC_LIVEKIT_URL: 'localhost' },
			'Invalid public environment:\n  - PUBLIC_LIVEKIT_URL: Invalid URL\n  - PUBLIC_LIVEKIT_URL: Invalid string: must start with "wss://"'
		],
		[
			'upper-case scheme',
			{ ...good, PUBLIC_LIVEKIT_URL: 'WSS://localhost' },
			'Invalid public environment:\n  - PUBLIC_LIVEKIT_URL: Invalid string: must start with "wss://"'
		],
		[
			'missing keys',
			{},
			'Invalid public environment:\n  - PUBLIC_APP_URL: Invalid input: expected string, received undefined\n  - PUBLIC_LIVEKIT_URL: Invalid input: expected string, received undefined'
		],
		[
			'a number',
			{ ...good, PUBLIC_APP_URL: 8787 },
			'Invalid public environment:\n  - PUBLIC_APP_URL: Invalid input: expected string, received number'
		],
		['no object at all', null, 'Invalid public environment:\n  - (root): Invalid input: expected object, received null']
	])('rejects %s', (_, settings, text) => {
		expect(failure(settings)).toBe(text);
	});
});
