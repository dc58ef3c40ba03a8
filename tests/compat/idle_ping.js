// The Node.js driver against the server: connect, ping, stay idle, ping again. Prints one JSON
// line with the replies' ok values and what the driver's monitoring saw meanwhile.
// Usage: node idle_ping.js URI IDLE_MS
const { MongoClient } = require('mongodb');

async function main() {
  const [uri, idleMs] = [process.argv[2], Number(process.argv[3])];
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
  const seen = { heartbeatsSucceeded: 0, heartbeatsFailed: [], poolsCleared: 0 };
  client.on('serverHeartbeatSucceeded', () => { seen.heartbeatsSucceeded += 1; });
  client.on('serverHeartbeatFailed', (event) => { seen.heartbeatsFailed.push(String(event.failure)); });
  client.on('connectionPoolCleared', () => { seen.poolsCleared += 1; });
  await client.connect();
  const admin = client.db('admin');
  const first = await admin.command({ ping: 1 });
  await new Promise((resolve) => setTimeout(resolve, idleMs));
  const second = await admin.command({ ping: 1 });
  const build = await admin.command({ buildInfo: 1 });
  await client.close();
  console.log(JSON.stringify({ first: first.ok, second: second.ok, version: build.version, ...seen }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
