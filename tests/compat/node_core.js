// The Node.js driver's everyday calls against the server. Prints one JSON line of what came back.
// Usage: node node_core.js URI DB [txn]
const { MongoClient } = require('mongodb');

async function core(db) {
  const people = db.collection('people');
  const inserted = await people.insertMany(
    Array.from({ length: 20 }, (_, i) => ({ _id: i, name: `p${i}`, age: 20 + (i % 10), team: i % 3 })));
  const top = await people.find({ team: 1 }).sort({ age: -1, _id: 1 }).limit(3).project({ name: 1 }).toArray();
  const updated = await people.updateMany({ age: { $gte: 27 } }, { $set: { senior: true } });
  const grouped = await people.aggregate([
    { $group: { _id: '$team', n: { $sum: 1 }, oldest: { $max: '$age' } } },
    { $sort: { _id: 1 } },
  ]).toArray();
  const index = await people.createIndex({ name: 1 }, { unique: true });
  const indexes = (await people.indexes()).map((i) => i.name).sort();
  const all = await people.find({}).batchSize(5).toArray();
  const deleted = await people.deleteMany({ senior: true });
  return {
    inserted: inserted.insertedCount, top, modified: updated.modifiedCount, grouped, index, indexes,
    all: all.length, deleted: deleted.deletedCount, left: await people.countDocuments(),
  };
}

async function txn(client, db) {
  const accounts = db.collection('accounts');
  await accounts.insertMany([{ _id: 'a', balance: 100 }, { _id: 'b', balance: 0 }]);
  const session = client.startSession();
  try {
    await session.withTransaction(async () => {
      await accounts.updateOne({ _id: 'a' }, { $inc: { balance: -40 } }, { session });
      await accounts.updateOne({ _id: 'b' }, { $inc: { balance: 40 } }, { session });
    });
    session.startTransaction();
    await accounts.insertOne({ _id: 'c' }, { session });
    await session.abortTransaction();
  } finally {
    await session.endSession();
  }
  const balances = (await accounts.find().sort({ _id: 1 }).toArray()).map((d) => d.balance ?? null);
  return { balances };
}

async function main() {
  const [uri, dbName, mode] = process.argv.slice(2);
  const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
  try {
    await client.connect();
    const db = client.db(dbName);
    const result = mode === 'txn' ? await txn(client, db) : await core(db);
    console.log(JSON.stringify(result));
  } finally {
    await client.close();
  }
}

main().catch((error) => {
  console.error(String(error && error.stack ? error.stack : error));
  if (error && error.code !== undefined) console.error(`code ${error.code}`);
  process.exit(1);
});
