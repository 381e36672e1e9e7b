-- +migrate Up
CREATE TABLE precon.ai_suggestion_runs (
    id uuid PRIMARY KEY,
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    model text NOT NULL,
    discarded_count integer NOT NULL,
    requested_by text NOT NULL CHECK (btrim(requested_by) <> ''),
    requested_at timestamptz NOT NULL
);
CREATE INDEX ai_suggestion_runs_source ON precon.ai_suggestion_runs (source_id);

CREATE TABLE precon.ai_suggestions (
    id uuid PRIMARY KEY,
    run_id uuid NOT NULL REFERENCES precon.ai_suggestion_runs (id),
    kind text NOT NULL CHECK (kind IN ('MAPPING', 'SUMMARY', 'MISSING', 'CONFLICT')),
    location text NOT NULL,
    quote text NOT NULL,
    text text NOT NULL,
    work_item_id uuid REFERENCES precon.work_items (id),
    status text NOT NULL CHECK (status IN ('PENDING', 'ACCEPTED', 'MODIFIED', 'REJECTED')),
    final_text text,
    decided_by text,
    decided_at timestamptz,
    CHECK (status = 'PENDING' OR (btrim(coalesce(decided_by, '')) <> '' AND decided_at IS NOT NULL)),
    CHECK (status <> 'MODIFIED' OR btrim(coalesce(final_text, '')) <> '')
);
CREATE INDEX ai_suggestions_work_item ON precon.ai_suggestions (work_item_id);
CREATE INDEX ai_suggestions_run ON precon.ai_suggestions (run_id);

-- +migrate Down
DROP TABLE precon.ai_suggestions;
DROP TABLE precon.ai_suggestion_runs;
