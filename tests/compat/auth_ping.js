// The Node.js driver logs in with its default mechanism: ping, read usersInfo, and try a wrong
// password. Prints one JSON line with what it saw.
// Usage: node auth_ping.js URI USER PASSWORD
const { MongoClient } = require('mongodb');

async function main() {
  const [uri, user, password] = process.argv.slice(2);
  const options = { serverSelectionTimeoutMS: 5000, authSource: 'admin' };
  const client = new MongoClient(uri, { ...options, auth: { username: user, password } });
  await client.connect();
  const ping = await client.db('admin').command({ ping: 1 });
  const info = await client.db('admin').command({ usersInfo: user, showCredentials: true });
  await client.close();

  let wrongCode = null;
  const wrong = new MongoClient(uri, { ...options, auth: { username: user, password: `${password}x` } });
  try {
    await wrong.connect();
    await wrong.db('admin').command({ ping: 1 });
  } catch (error) {
    wrongCode = error.code ?? null;
  } finally {
    await wrong.close();
  }
  console.log(JSON.stringify({ ping: ping.ok, users: info.users, wrongCode }));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
