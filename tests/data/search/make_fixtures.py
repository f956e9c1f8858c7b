#!/usr/bin/python3
# Writes the tokenizer definitions and the tiny ONNX models of the search tests.
# Run with Debian's /usr/bin/python3 (python3-onnx). The word table is a formula so that the
# tests can compute the expected vectors by hand:
#   word[id][h] = ((id * 31 + h * 7) % 97) / 97 - 0.5
#   type[t][h]  = t * 0.25
#   mask[m][h]  = 0 for m = 1, 3.0 for m = 0 (padding gets values the pooling must ignore)
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
DIM = 384

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = """the a of and to in is on why does dry pump trip trips start up
start-up vacuum chamber seal seals leak leaks rate wafer etch plasma rf turbo valve
cafe resume naive deja vu uber sensor drift alarm interlock pressure helium
un ##aff ##able ##ing ##s ##ed ##er ##ly pumping
泵 真 空 腔 室 σ ς ο δ ι κ ε οδος σκια
""".split()
PUNCT = list("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~") + ["¿", "¡", "«", "»", "—", "…", "、", "。"]
LETTERS = list("abcdefghijklmnopqrstuvwxyz0123456789")
SUBLETTERS = ["##" + c for c in LETTERS]

vocab = {}
for tok in SPECIALS + PUNCT + LETTERS + SUBLETTERS + WORDS:
    if tok not in vocab:
        vocab[tok] = len(vocab)


def added(tok):
    return {"id": vocab[tok], "content": tok, "single_word": False, "lstrip": False,
            "rstrip": False, "normalized": False, "special": True}


def tokenizer(truncation=None, padding=None, specials=True):
    post = None
    if specials:
        post = {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [vocab["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [vocab["[SEP]"]], "tokens": ["[SEP]"]},
            },
        }
    return {
        "version": "1.0",
        "truncation": truncation,
        "padding": padding,
        "added_tokens": [added(t) for t in SPECIALS],
        "normalizer": {"type": "BertNormalizer", "clean_text": True,
                       "handle_chinese_chars": True, "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": post,
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def write_json(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)
        f.write("\n")


def model(path, width):
    v = len(vocab)
    ids = np.arange(v).reshape(v, 1)
    hs = np.arange(width).reshape(1, width)
    word = (((ids * 31 + hs * 7) % 97) / 97.0 - 0.5).astype(np.float32)
    typ = np.array([[0.0] * width, [0.25] * width], dtype=np.float32)
    mask = np.array([[3.0] * width, [0.0] * width], dtype=np.float32)
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, [1, "n"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    out = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "n", width])
    nodes = [
        helper.make_node("Gather", ["word", "input_ids"], ["w"]),
        helper.make_node("Gather", ["type", "token_type_ids"], ["t"]),
        helper.make_node("Gather", ["mask", "attention_mask"], ["m"]),
        helper.make_node("Add", ["w", "t"], ["wt"]),
        helper.make_node("Add", ["wt", "m"], ["last_hidden_state"]),
    ]
    inits = [helper.make_tensor(n, TensorProto.FLOAT, a.shape, a.flatten().tolist())
             for n, a in (("word", word), ("type", typ), ("mask", mask))]
    graph = helper.make_graph(nodes, "tiny_embedder", inputs, [out], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(m, path)


model_tok = tokenizer(
    truncation={"direction": "Right", "max_length": 16, "strategy": "LongestFirst", "stride": 0},
    padding={"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None,
             "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})
write_json(os.path.join(HERE, "model", "tokenizer.json"), model_tok)
model(os.path.join(HERE, "model", "model.onnx"), DIM)
write_json(os.path.join(HERE, "bad-width", "tokenizer.json"), model_tok)
model(os.path.join(HERE, "bad-width", "model.onnx"), 100)
write_json(os.path.join(HERE, "tokenizers", "bert.json"), tokenizer())
write_json(os.path.join(HERE, "tokenizers", "no-specials-padded.json"), tokenizer(
    padding={"strategy": {"Fixed": 8}, "direction": "Right", "pad_to_multiple_of": None,
             "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}, specials=False))
