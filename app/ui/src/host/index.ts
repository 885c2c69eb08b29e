import { bridgeTransport, injectedHost, nativeTransport } from './channel';
import { hostFromTransport, type HostInterface } from './host';
import { mockTransport } from './mock';

export * from './host';

let instance: HostInterface | null = null;

function queryParams(): URLSearchParams {
  const params = new URLSearchParams(location.search);
  // The fragment may carry its own query ("#/osd?demo", "#/?mock").
  const hash = location.hash;
  const q = hash.indexOf('?');
  if (q >= 0) for (const [k, v] of new URLSearchParams(hash.slice(q + 1))) params.append(k, v);
  return params;
}

export function chooseHost(): HostInterface {
  const params = queryParams();
  if (params.has('mock')) return hostFromTransport(mockTransport());
  const injected = injectedHost();
  if (injected) return hostFromTransport(nativeTransport(injected));
  const token = new URLSearchParams(location.search).get('token');
  if (token) return hostFromTransport(bridgeTransport(token));
  return hostFromTransport(mockTransport());
}

export function hostInterface(): HostInterface {
  if (!instance) instance = chooseHost();
  return instance;
}

/** For tests: puts a host of their own in place. */
export function setHostInterface(h: HostInterface | null): void {
  instance = h;
}
