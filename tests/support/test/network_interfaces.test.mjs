// Which machines get the loopback-only-network skip: those without an IPv4 address besides
// loopback, whatever IPv6 addresses they have. The interface lists are os.networkInterfaces() as
// read in network namespaces of each kind.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { allowedSkip, hasNonLoopbackIPv4, skipWithoutNonLoopbackIPv4 } from './helpers.mjs';

const lo = [
  { address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00', internal: true, cidr: '127.0.0.1/8' },
  { address: '::1', netmask: 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff', family: 'IPv6', mac: '00:00:00:00:00:00', internal: true, cidr: '::1/128', scopeid: 0 },
];
const linkLocal = { address: 'fe80::8cfe:1dff:feda:6de5', netmask: 'ffff:ffff:ffff:ffff::', family: 'IPv6', mac: '8e:fe:1d:da:6d:e5', internal: false, cidr: 'fe80::8cfe:1dff:feda:6de5/64', scopeid: 3 };
const ula = { ...linkLocal, address: 'fd00:6::1', cidr: 'fd00:6::1/64', scopeid: 0 };
const ipv4 = { address: '10.231.6.1', netmask: '255.255.255.0', family: 'IPv4', mac: '8e:fe:1d:da:6d:e5', internal: false, cidr: '10.231.6.1/24' };

const machines = [
  { kind: 'loopback only', interfaces: { lo }, usable: false },
  { kind: 'an interface with IPv6 link-local only', interfaces: { lo, va: [linkLocal] }, usable: false },
  { kind: 'an interface with IPv6 addresses only', interfaces: { lo, va: [linkLocal, ula] }, usable: false },
  { kind: 'an interface with an IPv4 address', interfaces: { lo, va: [ipv4, linkLocal] }, usable: true },
  { kind: 'no interface at all', interfaces: {}, usable: false },
];
for (const { kind, interfaces, usable } of machines) {
  test(`a machine with ${kind} ${usable ? 'runs' : 'skips'} the cases that need an IPv4 address besides loopback`, () => {
    assert.equal(hasNonLoopbackIPv4(interfaces), usable);
    assert.equal(skipWithoutNonLoopbackIPv4(interfaces), usable ? false : allowedSkip('loopback-only-network'));
  });
}
