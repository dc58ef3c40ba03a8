"""A first look at nimbat from Python: open a directory, store documents, query, update, delete.

After `make build`, from the repository:

    PYTHONPATH=build/release/python .venv/bin/python examples/quickstart.py [DIR]

(or `python examples/quickstart.py [DIR]` with the package installed). The script opens the data
directory DIR (default ./quickstart-data) itself, so no server may have it open: `make run` serves
./data, which is why the default is another directory. Every write below is durable when the call
returns, so running the script twice shows the first run's documents.
"""

import sys
from pathlib import Path

import nimbat._nimbat_core as core


def main() -> None:
    data_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "quickstart-data")
    print(f"data directory: {data_dir.resolve()}")

    # The client opens (or creates) data_dir/data.tarn; its lock is held until the client and every
    # handle it gave out are gone, which here is when main() returns.
    with core.TarnLocalClient(str(data_dir)) as client:
        books = client.get_db("library").collection("books")
        print(f"books stored by earlier runs: {books.count_documents({})}")

        # Insert: a document without "_id" gets a new ObjectId.
        inserted = books.insert_one({"title": "Dune", "author": "Herbert", "year": 1965, "copies": 2})
        print(f"inserted one book with _id {inserted['inserted_id']}")
        books.insert_many([
            {"title": "Solaris", "author": "Lem", "year": 1961, "copies": 1},
            {"title": "The Cyberiad", "author": "Lem", "year": 1965, "copies": 0},
            {"title": "Ubik", "author": "Dick", "year": 1969, "copies": 4},
        ])

        # An index on "author": equality filters on it are answered through the index.
        books.create_index("author")
        by_lem = books.find({"author": "Lem"}, {"title": 1, "year": 1, "_id": 0})
        print(f"books by Lem: {by_lem}")
        plan = books.explain({"author": "Lem"})
        print(f"plan for author = 'Lem': {plan['execution_plan']} ({plan['plan_reason']})")

        # Filters use the query operators; find_iter streams the results one at a time.
        for book in books.find_iter({"year": {"$gte": 1965}, "copies": {"$gt": 0}}):
            print(f"  on the shelf since 1965 or later: {book['title']} ({book['year']})")

        # Update with update operators, and read the document back after the change.
        books.update_many({"author": "Lem"}, {"$inc": {"copies": 1}})
        ubik = books.find_one_and_update({"title": "Ubik"}, {"$set": {"copies": 3}}, return_document="after")
        print(f"Ubik after the update: {ubik['copies']} copies")

        # Delete.
        removed = books.delete_many({"copies": {"$lte": 1}})
        print(f"deleted {removed['deleted_count']} book(s) with one copy or fewer")
        print(f"books now stored: {books.count_documents({})}")


if __name__ == "__main__":
    main()
