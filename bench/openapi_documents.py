"""What the OpenAPI benchmarks on real documents share: reading a document, following its local
references, the one-document bundle a build compiles, and the builds compared, each run in a
process of its own."""
import base64
import json
import os
import pathlib

METHODS = ("get", "put", "post", "delete", "patch")

# Texts of the string formats that clients meet most, as a client that follows the document sends them.
STRING_FORMATS = {"date-time": "2024-01-01T00:00:00Z", "date": "2024-01-01", "uri": "https://a.test/x",
                  "email": "a@b.test", "uuid": "123e4567-e89b-12d3-a456-426614174000"}


def load_document(path):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    if str(path).endswith(".json"):
        return json.loads(text)
    import yaml
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    # the bundle carries JSON: dates and other YAML-only values become text
    return json.loads(json.dumps(yaml.load(text, Loader=loader), default=str))


def resolve(doc, schema):
    for _ in range(20):
        if not (isinstance(schema, dict) and isinstance(schema.get("$ref"), str) and schema["$ref"].startswith("#/")):
            return schema
        node = doc
        for part in schema["$ref"][2:].split("/"):
            node = node.get(part.replace("~1", "/").replace("~0", "~"), {}) if isinstance(node, dict) else {}
        schema = node
    return {}


def bundle_of(doc, host):
    """The bundle text of one document published for one host, as the WAF API hands it over."""
    return json.dumps({"schemas": [{"schema_name": host,
                                    "schema": base64.b64encode(json.dumps(doc).encode()).decode()}]})


def drain_events(core):
    """Empties the event queue that the inspection fills while nothing sends it on."""
    while not core.q_ec.empty():
        core.q_ec.get()


def add_build_option(parser):
    parser.add_argument("--build", action="append", default=[], metavar="NAME=DIR",
                        help="a build to measure (default: new=build-dev)")


def builds_of(args):
    """[(name, folder)] of the builds given with --build, in their order."""
    return [b.split("=", 1) for b in args.build] or [["new", "build-dev"]]


def build_env(folder, *more):
    """The environment of a process that runs a build: its folder first on the import path."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(folder), *more]))
