#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model with random weights for the tests.

The model answers nonsense, but llama-server loads it, tokenizes with a real vocabulary
(the SentencePiece vocabulary that ships with llama.cpp's own tests) and generates tokens
at full speed, which is all the tests and the benchmark need. Weights come from a fixed
seed, so every machine writes the same file.

Shape: 2 layers, 64 wide, 2 heads of 32 (a head size of 16 makes quantized KV-cache types
fail to load), 128 wide feed-forward, f16 embedding and output (about 9 MB in all).
"""
import argparse
import sys

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--gguf-py", required=True, help="folder of llama.cpp's gguf-py package")
parser.add_argument("--vocab", required=True, help="vocabulary-only GGUF to take the tokenizer from")
parser.add_argument("--out", required=True, help="model file to write")
args = parser.parse_args()

sys.path.insert(0, args.gguf_py)
import numpy as np  # noqa: E402
import gguf  # noqa: E402

EMBED = 64
HEADS = 2
LAYERS = 2
FFN = 128
TRAIN_CONTEXT = 4096


def field_value(reader, key):
    field = reader.fields[key]
    if field.types and field.types[0] == gguf.GGUFValueType.ARRAY:
        return [field.parts[i] for i in field.data]
    return field.parts[field.data[0]]


vocab = gguf.GGUFReader(args.vocab)
tokens = [bytes(part) for part in field_value(vocab, "tokenizer.ggml.tokens")]
scores = [float(part[0]) for part in field_value(vocab, "tokenizer.ggml.scores")]
types = [int(part[0]) for part in field_value(vocab, "tokenizer.ggml.token_type")]
n_vocab = len(tokens)

writer = gguf.GGUFWriter(args.out, "llama")
writer.add_name("dorv-tiny-random")
writer.add_context_length(TRAIN_CONTEXT)
writer.add_embedding_length(EMBED)
writer.add_block_count(LAYERS)
writer.add_feed_forward_length(FFN)
writer.add_head_count(HEADS)
writer.add_head_count_kv(HEADS)
writer.add_rope_dimension_count(EMBED // HEADS)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)
writer.add_tokenizer_model("llama")
writer.add_token_list(tokens)
writer.add_token_scores(scores)
writer.add_token_types(types)
for key, add in (("tokenizer.ggml.bos_token_id", writer.add_bos_token_id),
                 ("tokenizer.ggml.eos_token_id", writer.add_eos_token_id),
                 ("tokenizer.ggml.unknown_token_id", writer.add_unk_token_id)):
    if key in vocab.fields:
        add(int(field_value(vocab, key)[0]))

rng = np.random.default_rng(20261213)


def weights(*shape, dtype=np.float32):
    return (rng.standard_normal(shape) * 0.02).astype(dtype)


writer.add_tensor("token_embd.weight", weights(n_vocab, EMBED, dtype=np.float16))
writer.add_tensor("output_norm.weight", np.ones(EMBED, dtype=np.float32))
writer.add_tensor("output.weight", weights(n_vocab, EMBED, dtype=np.float16))
for layer in range(LAYERS):
    prefix = f"blk.{layer}."
    writer.add_tensor(prefix + "attn_norm.weight", np.ones(EMBED, dtype=np.float32))
    for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
        writer.add_tensor(prefix + name + ".weight", weights(EMBED, EMBED))
    writer.add_tensor(prefix + "ffn_norm.weight", np.ones(EMBED, dtype=np.float32))
    writer.add_tensor(prefix + "ffn_gate.weight", weights(FFN, EMBED))
    writer.add_tensor(prefix + "ffn_up.weight", weights(FFN, EMBED))
    writer.add_tensor(prefix + "ffn_down.weight", weights(EMBED, FFN))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
