"""Commands that the package answers in Python.

The native dispatcher first looks a command up in its own registry and falls back to this
table: command name -> callable(context, command_doc, doc_sequences) returning the reply dict.
"""

_HANDLERS = {}
