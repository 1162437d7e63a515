"""The client's merge of the shards' answers to one query, by shard count:
merging shard by shard (each step keeping the best k) against one merge of
all the lists read only as far as k (what ShardedSearchEngine does), for
top-1000 answers of 8, 64 and 320 shards. Python only; no cluster.

    python bench/bench_shard_merge.py [k]
"""
import heapq
import itertools
import random
import sys
import time

from korvane.distributed.engine import _order


def main() -> None:
    k = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    rng = random.Random(1)
    for shards in (8, 64, 320):
        lists = [sorted(((f"MOSES_TR{rng.randrange(10**7):07d}", rng.random()) for _ in range(k)), key=_order)
                 for _ in range(shards)]
        t = time.perf_counter()
        merged: list = []
        for answer in lists:
            merged = list(heapq.merge(merged, answer, key=_order))[:k]
        by_shard = time.perf_counter() - t
        t = time.perf_counter()
        once = list(itertools.islice(heapq.merge(*lists, key=_order), k))
        at_once = time.perf_counter() - t
        assert once == merged
        print(f"{shards} shards, top-{k}: shard by shard {by_shard * 1e3:.1f} ms, one merge to the limit "
              f"{at_once * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
