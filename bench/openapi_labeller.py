"""The independent labelling of the OpenAPI labelling benchmark: the pinned validator applied to
the values a client meant, with its own mistakes against OpenAPI corrected one cause at a time."""
import copy


def with_nullable_read(node):
    """Schemas with "nullable": true written as the null it means, wherever it stands."""
    if isinstance(node, list):
        return [with_nullable_read(v) for v in node]
    if not isinstance(node, dict):
        return node
    node = {k: with_nullable_read(v) for k, v in node.items()}
    if node.get("nullable") is True:
        rest = {k: v for k, v in node.items() if k != "nullable"}
        return {"anyOf": [{"enum": [None]}, rest]}
    return node


# The pinned validator's own mistakes against OpenAPI, each corrected on its own so that a
# labelling mistake can be told by its cause.
CORRECTIONS = {
    "whole numbers fail float/double": "floats",
    "nullable not read where it stands": "nullable",
    "3.0 binary wants bytes": "binary",
    "readOnly sent in a request flagged": "read-only",
    "schema that fails its meta-schema judged": "broken",
}


class Labeller:
    def __init__(self, doc, corrections=()):
        import jsonschema
        import openapi_schema_validator as osv
        self.fixes = set(corrections)
        self.openapi30 = str(doc.get("openapi", "")).startswith("3.0")
        self.doc = with_nullable_read(doc) if "nullable" in self.fixes else doc
        self.cls = osv.OAS30WriteValidator if self.openapi30 else osv.OAS31Validator
        if "read-only" in self.fixes and self.openapi30:
            # a readOnly property in a request is a SHOULD NOT, not a value the schema forbids
            from openapi_schema_validator import _validators
            self.cls = jsonschema.validators.extend(self.cls, {"readOnly": _validators.not_implemented})
        checker = copy.deepcopy(osv.oas30_format_checker if self.openapi30 else osv.oas31_format_checker)
        if "floats" in self.fixes:
            number = (lambda v: isinstance(v, (int, float)) and not isinstance(v, bool))
            checker.checks("float")(number)
            checker.checks("double")(number)
        if "binary" in self.fixes:
            checker.checks("binary")(lambda v: isinstance(v, (str, bytes)))
        self.checker = checker
        self.resolver = jsonschema.RefResolver.from_schema(self.doc, id_of=lambda s: "")

    def schema(self, schema):
        return with_nullable_read(schema) if "nullable" in self.fixes else schema

    def judged(self, schema):
        """The library's validate() refuses a schema that fails its meta-schema: such a value is
        not judged."""
        if "broken" not in self.fixes:
            return True
        try:
            self.cls.check_schema(self.schema(schema))
            return True
        except Exception:
            return False

    def valid(self, schema, value):
        if not self.judged(schema):
            return True
        validator = self.cls(self.schema(schema), resolver=self.resolver, format_checker=self.checker)
        try:
            return next(iter(validator.iter_errors(value)), None) is None
        except Exception:
            # the library raises on some values (a discriminator met by a text): not judged
            return None

    def label(self, request):
        """True when the document allows the request, False when it does not, None when the
        labelling cannot tell."""
        present = {(p["name"], p["in"]) for p in request["pieces"]}
        if any((r["name"], r["in"]) not in present for r in request["required"]):
            return False
        verdicts = [self.valid(p["schema"], p["value"]) for p in request["pieces"]]
        if request["body"] is None:
            verdicts.append(not request["body_required"])
        else:
            verdicts.append(self.valid(request["body"]["schema"], request["body"]["value"]))
        if False in verdicts:
            return False
        return None if None in verdicts else True
