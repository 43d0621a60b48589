// Preloaded with --import into the npm gateway, which listens on every interface and has no
// option for the address: a benchmark must not open a port to the network.
import net from 'node:net';

const HOST = '127.0.0.1';
const listen = net.Server.prototype.listen;

net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'object' && args[0] !== null) {
    args[0] = { ...args[0], host: HOST };
  } else if (typeof args[0] === 'number' || typeof args[0] === 'string') {
    // listen(port[, host][, backlog][, callback]): the host, when there is one, comes second.
    if (typeof args[1] === 'function' || typeof args[1] === 'number') args.splice(1, 0, HOST);
    else args[1] = HOST;
  }
  return listen.apply(this, args);
};
