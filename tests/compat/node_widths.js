// What the Node.js driver reads back of integer widths and of a duplicate-key failure. Prints one
// JSON line. Usage: node node_widths.js URI DB
const { MongoClient, Long } = require('mongodb');

async function main() {
  const [uri, dbName] = process.argv.slice(2);
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000, promoteLongs: false });
  try {
    await client.connect();
    const coll = client.db(dbName).collection('widths');
    await coll.insertOne({ _id: 1, small: Long.fromNumber(5), big: Long.fromString('8589934592'), plain: 7 });
    const kinds = (doc) => Object.fromEntries(
      ['small', 'big', 'plain'].map((k) => [k, doc[k] instanceof Long ? 'long' : typeof doc[k]]));
    const found = kinds(await coll.findOne({ _id: 1 }));
    const aggregated = kinds((await coll.aggregate([{ $match: { _id: 1 } }]).toArray())[0]);
    const modified = kinds((await coll.findOneAndUpdate(
      { _id: 1 }, { $set: { touched: true } }, { returnDocument: 'after' })));
    const counted = await coll.aggregate([{ $group: { _id: null, n: { $sum: 1 } } }]).toArray();
    let duplicate = null;
    try {
      await coll.insertOne({ _id: 1 });
    } catch (error) {
      duplicate = { code: error.code, keyValue: error.keyValue, keyPattern: error.keyPattern };
    }
    console.log(JSON.stringify({
      found, aggregated, modified, countKind: counted[0].n instanceof Long ? 'long' : typeof counted[0].n,
      duplicate,
    }));
  } finally {
    await client.close();
  }
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  process.exit(1);
});
