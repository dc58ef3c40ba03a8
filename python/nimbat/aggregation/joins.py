"""Variable binding for pipeline ``$lookup``.

``_bind_pipeline_vars`` returns a copy of the pipeline in which every reference to a "let"
variable ("$$name" or "$$name.path") is replaced by the variable's value as a ``$literal``, so a
bound value is never read again as a field path or an operator. References to other variables
(system variables such as "$$ROOT", or names not bound) are left as they are.
"""

_MISSING = object()


def _resolve(variables, reference):
    name, _, path = reference[2:].partition(".")
    if name not in variables:
        return _MISSING
    value = variables[name]
    for segment in path.split(".") if path else ():
        if isinstance(value, dict):
            value = value.get(segment)
        elif isinstance(value, list) and segment.isdigit() and int(segment) < len(value):
            value = value[int(segment)]
        else:
            return None
    return value


def _bind(node, variables):
    if isinstance(node, str):
        if node.startswith("$$"):
            value = _resolve(variables, node)
            if value is not _MISSING:
                return {"$literal": value}
        return node
    if isinstance(node, dict):
        return {key: _bind(value, variables) for key, value in node.items()}
    if isinstance(node, list):
        return [_bind(item, variables) for item in node]
    return node


def _bind_pipeline_vars(pipeline, variables):
    if not variables:
        return list(pipeline)
    return [_bind(stage, variables) for stage in pipeline]
