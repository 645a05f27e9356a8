// The server's view of a room, as the end-to-end tests read it: a room that is gone lists nobody,
// while a refused or failed room-service call is an error, never an empty room.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { RoomServiceClient } from 'livekit-server-sdk';

import { roomParticipants } from '../viewer/native_host.mjs';
import { skipForMissing, stackEnv } from './helpers.mjs';

const { env, skip: lack } = stackEnv();
const skip = skipForMissing(lack);

describe('room participants', { skip }, () => {
  const http = () => env.VORLUNE_LIVEKIT_WS_URL.replace(/^ws/, 'http');

  test('a room the server does not have lists nobody', async () => {
    assert.deepEqual(await roomParticipants(`gone-${Date.now()}`), []);
  });

  const refusals = [
    { what: 'a wrong secret', service: () => new RoomServiceClient(http(), env.LIVEKIT_API_KEY, 'not-the-secret-not-the-secret-xx') },
    { what: 'an unknown key', service: () => new RoomServiceClient(http(), 'nokey', env.LIVEKIT_API_SECRET) },
    { what: 'no server', service: () => new RoomServiceClient('http://127.0.0.1:1', env.LIVEKIT_API_KEY, env.LIVEKIT_API_SECRET) },
  ];
  for (const { what, service } of refusals) {
    test(`a room-service call that fails (${what}) is an error, not an empty room`, async () => {
      await assert.rejects(roomParticipants(`gone-${Date.now()}`, service()));
    });
  }
});
