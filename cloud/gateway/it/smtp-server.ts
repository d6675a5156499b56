// A small SMTP server on a free loopback port for the tests: it takes AUTH PLAIN and keeps
// every mail it accepts. `refuseLogins` makes it answer 535 to every login.
import { createServer, type AddressInfo, type Server } from 'node:net';

export interface ReceivedMail {
  login: { user: string; password: string } | null;
  from: string;
  to: string[];
  data: string;
}

export interface SmtpServer {
  port: number;
  mails: ReceivedMail[];
  refuseLogins: boolean;
  close(): Promise<void>;
}

export async function startSmtpServer(): Promise<SmtpServer> {
  const state: SmtpServer = { port: 0, mails: [], refuseLogins: false, close: async () => undefined };
  const server: Server = createServer((socket) => {
    let buffer = '';
    let inData = false;
    let awaitingAuth = false;
    let mail: ReceivedMail = { login: null, from: '', to: [], data: '' };
    const reply = (line: string) => socket.write(`${line}\r\n`);
    const login = (b64: string) => {
      const [, user, password] = Buffer.from(b64, 'base64').toString('utf8').split('\0');
      if (state.refuseLogins) return reply('535 5.7.8 Authentication credentials invalid');
      mail.login = { user, password };
      reply('235 2.7.0 Authentication successful');
    };
    reply('220 test.local ESMTP');
    socket.on('data', (chunk) => {
      buffer += chunk.toString('utf8');
      for (let end = buffer.indexOf('\r\n'); end >= 0; end = buffer.indexOf('\r\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (inData) {
          if (line === '.') {
            inData = false;
            state.mails.push(mail);
            mail = { login: mail.login, from: '', to: [], data: '' };
            reply('250 2.0.0 queued');
          } else {
            mail.data += (line.startsWith('..') ? line.slice(1) : line) + '\r\n';
          }
          continue;
        }
        if (awaitingAuth) {
          awaitingAuth = false;
          login(line);
          continue;
        }
        const verb = line.slice(0, 4).toUpperCase();
        if (verb === 'EHLO') reply('250-test.local\r\n250-AUTH PLAIN\r\n250 8BITMIME');
        else if (verb === 'HELO') reply('250 test.local');
        else if (verb === 'AUTH') {
          const [, mech, initial] = line.split(' ');
          if (mech?.toUpperCase() !== 'PLAIN') reply('504 5.5.4 Unrecognized authentication type');
          else if (initial) login(initial);
          else (awaitingAuth = true), reply('334 ');
        } else if (verb === 'MAIL') (mail.from = line.slice(line.indexOf(':') + 1).trim()), reply('250 2.1.0 Ok');
        else if (verb === 'RCPT') mail.to.push(line.slice(line.indexOf(':') + 1).trim()), reply('250 2.1.5 Ok');
        else if (verb === 'DATA') (inData = true), reply('354 End data with <CR><LF>.<CR><LF>');
        else if (verb === 'QUIT') reply('221 2.0.0 Bye'), socket.end();
        else if (verb === 'RSET' || verb === 'NOOP') reply('250 2.0.0 Ok');
        else reply('502 5.5.2 Command not recognized');
      }
    });
    socket.on('error', () => undefined);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.port = (server.address() as AddressInfo).port;
  state.close = () => new Promise((resolve) => server.close(() => resolve()));
  return state;
}
