// Which machines get the loopback-only-network skip: those without an IPv4 default route through
// an interface besides loopback that has an IPv4 address. The interface lists and route tables are
// os.networkInterfaces() and /proc/net/route as read on a machine and in network namespaces of
// each kind.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { allowedSkip, hasNetworkForBrowsers, skipWithoutNetworkForBrowsers } from './helpers.mjs';

const lo = [
  { address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00', internal: true, cidr: '127.0.0.1/8' },
  { address: '::1', netmask: 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff', family: 'IPv6', mac: '00:00:00:00:00:00', internal: true, cidr: '::1/128', scopeid: 0 },
];
const linkLocal = { address: 'fe80::8cfe:1dff:feda:6de5', netmask: 'ffff:ffff:ffff:ffff::', family: 'IPv6', mac: '8e:fe:1d:da:6d:e5', internal: false, cidr: 'fe80::8cfe:1dff:feda:6de5/64', scopeid: 3 };
const ula = { ...linkLocal, address: 'fd00:6::1', cidr: 'fd00:6::1/64', scopeid: 0 };
const ipv4 = (address) => ({ address, netmask: '255.255.255.0', family: 'IPv4', mac: '8e:fe:1d:da:6d:e5', internal: false, cidr: `${address}/24` });

const HEAD = 'Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT';
const table = (...rows) => [HEAD, ...rows.map((r) => `${r}\t0\t0\t0`)].join('\n') + '\n';
const DEFAULT_VIA_GATEWAY = 'eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000';
const DEFAULT_ON_LINK = 'va\t00000000\t00000000\t0001\t0\t0\t0\t00000000';
const SUBNET = 'va\t0006E70A\t00000000\t0001\t0\t0\t0\t00FFFFFF';

const machines = [
  { kind: 'a machine with a default route through its Ethernet interface', interfaces: { lo, eth0: [ipv4('192.0.2.10'), linkLocal] }, routes: table(DEFAULT_VIA_GATEWAY), usable: true },
  { kind: 'a namespace with a default route on its link', interfaces: { lo, va: [ipv4('10.231.16.1')] }, routes: table(DEFAULT_ON_LINK, SUBNET), usable: true },
  { kind: 'loopback only', interfaces: { lo }, routes: table(), usable: false },
  { kind: 'an interface with IPv6 addresses only', interfaces: { lo, va: [linkLocal, ula] }, routes: table(), usable: false },
  { kind: 'an IPv4 address but no default route', interfaces: { lo, va: [ipv4('10.231.6.1')] }, routes: table(SUBNET), usable: false },
  { kind: 'a default route through an interface with IPv6 addresses only', interfaces: { lo, va: [linkLocal, ula], vb: [ipv4('10.231.6.2')] }, routes: table(DEFAULT_ON_LINK), usable: false },
  { kind: 'no route table to read', interfaces: { lo, va: [ipv4('10.231.6.1')] }, routes: '', usable: false },
];
for (const { kind, interfaces, routes, usable } of machines) {
  test(`${kind}: the cases that need a network for browsers ${usable ? 'run' : 'skip'}`, () => {
    assert.equal(hasNetworkForBrowsers({ interfaces, routes }), usable);
    assert.equal(skipWithoutNetworkForBrowsers({ interfaces, routes }), usable ? false : allowedSkip('loopback-only-network'));
  });
}
