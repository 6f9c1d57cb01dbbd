// A stand-in for the Discord desktop client: a Unix socket server that
// answers the handshake and records every frame it receives.
import { mkdirSync } from 'node:fs';
import { createServer, type Server, type Socket } from 'node:net';
import { join } from 'node:path';

export interface Frame {
  opcode: number;
  length: number;
  payload: string;
}

export class FakeDiscord {
  readonly frames: Frame[] = [];
  private server: Server;
  private sockets: Socket[] = [];

  private constructor(server: Server) {
    this.server = server;
  }

  // Listens at <runtimeDir>/discord-ipc-0; pass runtimeDir as XDG_RUNTIME_DIR.
  static async start(runtimeDir: string): Promise<FakeDiscord> {
    mkdirSync(runtimeDir, { recursive: true });
    let self: FakeDiscord;
    const server = createServer((socket) => {
      self.sockets.push(socket);
      let buffer = Buffer.alloc(0);
      socket.on('data', (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        while (buffer.length >= 8 && buffer.length >= 8 + buffer.readUInt32LE(4)) {
          const length = buffer.readUInt32LE(4);
          const frame = { opcode: buffer.readUInt32LE(0), length, payload: buffer.subarray(8, 8 + length).toString('utf8') };
          buffer = buffer.subarray(8 + length);
          self.frames.push(frame);
          const reply = Buffer.from(
            frame.opcode === 0 ? '{"cmd":"DISPATCH","evt":"READY","data":{"v":1}}' : '{"cmd":"SET_ACTIVITY","evt":null}',
          );
          const header = Buffer.alloc(8);
          header.writeUInt32LE(1, 0);
          header.writeUInt32LE(reply.length, 4);
          socket.write(Buffer.concat([header, reply]));
        }
      });
      socket.on('error', () => {});
    });
    self = new FakeDiscord(server);
    await new Promise<void>((ok) => server.listen(join(runtimeDir, 'discord-ipc-0'), ok));
    return self;
  }

  activities() {
    return this.frames.filter((f) => f.opcode === 1).map((f) => JSON.parse(f.payload));
  }

  async stop() {
    this.sockets.forEach((s) => s.destroy());
    await new Promise<void>((ok) => this.server.close(() => ok()));
  }
}
