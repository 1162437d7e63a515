"""Demonstration: build, cluster and search a small fingerprint database."""

import os
import random
import tempfile
import time

import korvaneLib


def fingerprint(rng: random.Random, centre: list, bits: int = 1024) -> str:
    on = {b for b in centre if rng.random() > 0.1} | {rng.randrange(bits) for _ in range(3)}
    return "".join("1" if i in on else "0" for i in range(bits))


def main() -> None:
    rng = random.Random(7)
    centres = [rng.sample(range(1024), rng.randint(20, 80)) for _ in range(200)]
    molecules = [(f"MOL{i:06d}", fingerprint(rng, rng.choice(centres)), "CCO") for i in range(20000)]

    words = korvaneLib.getCompactFingerPrintArray(molecules[0][1])
    print(f"codec: a 1024-bit fingerprint is {len(words)} words, popcount {words[-1]}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.h5")
        t0 = time.perf_counter()
        store = korvaneLib.FingerprintStore(path, mode="w", info="demo database")
        store.append_fingerprints(molecules)
        store.perform_clustering_write()
        store.build_mol_id_index_table()
        print(f"built and clustered {store.num_mols:,} molecules in {time.perf_counter() - t0:.2f} s")
        store.close()

        for mode in ("memory", "disk"):
            engine = korvaneLib.FPSearchEngineBase(path, mode)
            query = molecules[42][1]
            t0 = time.perf_counter()
            hits = engine._search(query, 0.7, 5)
            ms = (time.perf_counter() - t0) * 1e3
            print(f"{mode} search (threshold 0.7, limit 5) in {ms:.2f} ms:")
            for mol_id, score in hits:
                print(f"  {mol_id}  {score:.4f}")
            batch = engine._batch_search([m[1] for m in molecules[:100]], 0.8, 3)
            print(f"{mode} batch of 100 queries: {sum(len(b) for b in batch)} hits")
            engine.close()

        reader = korvaneLib.FingerprintStore(path)
        print(f"SMILES of MOL000042: {reader.get_smiles_for_id('MOL000042')}; info: {reader.info!r}")
        reader.close()


if __name__ == "__main__":
    main()
