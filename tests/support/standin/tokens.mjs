// Real LiveKit access tokens for the stand-in's streams and for tests.
import { AccessToken } from 'livekit-server-sdk';
import { randomBytes } from 'node:crypto';

export function randomIdentity(prefix) {
  return `${prefix}-${randomBytes(5).toString('hex')}`;
}

export async function mintToken({ apiKey, apiSecret, room, identity, publish, ttl = '6h' }) {
  const token = new AccessToken(apiKey, apiSecret, { identity, ttl });
  token.addGrant({
    roomJoin: true,
    room,
    canPublish: publish,
    canPublishData: publish,
    canSubscribe: true,
  });
  return token.toJwt();
}
