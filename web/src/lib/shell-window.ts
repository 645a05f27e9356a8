// The shell's window functions; loaded on demand, and only inside the desktop window.

import { invoke } from './shell';

export interface WindowHandle {
	readonly label: string;
	minimize(): Promise<unknown>;
	close(): Promise<unknown>;
}

export function getCurrentWindow(label = 'main'): WindowHandle {
	return {
		label,
		minimize: () => invoke('plugin:window|minimize', { label }),
		close: () => invoke('plugin:window|close', { label })
	};
}
