import { describe, expect, it } from 'vitest';
import type { StudioSnapshot } from '$lib/publisher/types';
import { badgeLetter } from './badge';
import { audioText, codecText, durationText, surfaceText, traceState, viewerLink } from './view';

describe('studio texts', () => {
	it.each([
		[90_000, '01:30'],
		[3_725_000, '1:02:05'],
		[-800, '00:00']
	])('liveSince %s ms before the clock reads %s', (ago, text) => {
		expect(durationText(1_000_000_000 - ago, 1_000_000_000)).toBe(text);
	});

	it.each([null, 0, undefined])('an unset liveSince (%s) reads 00:00', (since) => {
		expect(durationText(since, 5_000_000)).toBe('00:00');
	});

	it.each([
		['live', 'live'],
		['reconnecting', 'reconnecting'],
		['ended', 'ended'],
		['error', 'ended'],
		['ready', 'ready'],
		['connecting', 'ready'],
		['publishing', 'ready'],
		['choosing-source', 'ready'],
		['idle', 'idle'],
		['preparing', 'idle']
	])('state %s draws the trace %s', (state, trace) => {
		expect(traceState({ state } as StudioSnapshot)).toBe(trace);
	});

	it('maps the snapshot values to the cell texts', () => {
		expect([audioText('active'), audioText('unavailable'), audioText('off'), audioText(undefined)]).toEqual([
			'Ativo',
			'Indisponível',
			'Desligado',
			'Desligado'
		]);
		expect([codecText('h264'), codecText(null)]).toEqual(['H264', '\u2014']);
		expect([surfaceText('monitor'), surfaceText('window'), surfaceText('browser'), surfaceText('tab'), surfaceText(null)]).toEqual(
			['Monitor', 'Janela', 'Aba', 'tab', '\u2014']
		);
		expect(traceState(undefined)).toBe('idle');
	});

	it('builds the viewer link with the slug as one encoded path segment', () => {
		expect(viewerLink('ab/c d', true, 'http://127.0.0.1:8787', 'vorlune://localhost')).toBe(
			'http://127.0.0.1:8787/s/ab%2Fc%20d'
		);
		expect(viewerLink('xyz', false, 'http://127.0.0.1:8787', 'https://watch.example')).toBe('https://watch.example/s/xyz');
	});
});

describe('badgeLetter', () => {
	it.each([
		['firefox', 'F'],
		['   code', 'C'],
		['', '?'],
		['   ', '?'],
		['\u2014', '\u2014'],
		['ébano', 'É'],
		['𝒳server', '𝒳']
	])('%j → %s', (name, letter) => {
		expect(badgeLetter(name)).toBe(letter);
	});
});
