-- +migrate Up
CREATE TABLE precon.resources (
    id uuid PRIMARY KEY,
    work_item_id uuid NOT NULL REFERENCES precon.work_items (id),
    position integer NOT NULL,
    removed_at timestamptz,
    created_at timestamptz NOT NULL
);
CREATE INDEX resources_work_item ON precon.resources (work_item_id);

CREATE TABLE precon.resource_revisions (
    resource_id uuid NOT NULL REFERENCES precon.resources (id),
    revision integer NOT NULL CHECK (revision > 0),
    category text NOT NULL CHECK (category IN ('MATERIAL', 'LABOR', 'EQUIPMENT', 'OTHER')),
    name text NOT NULL,
    specification text NOT NULL,
    resource_unit text NOT NULL,
    per_work_unit numeric CHECK (per_work_unit >= 0),
    adjustments jsonb NOT NULL,
    saved_by text NOT NULL CHECK (btrim(saved_by) <> ''),
    saved_at timestamptz NOT NULL,
    status text NOT NULL CHECK (status IN ('DRAFT', 'CONFIRMED')),
    basis_decision_version integer,
    calculation jsonb,
    adopted_quantity numeric CHECK (adopted_quantity >= 0),
    adopted_unit text,
    reason text,
    confirmed_by text,
    confirmed_at timestamptz,
    PRIMARY KEY (resource_id, revision),
    CHECK (
        status = 'DRAFT'
        OR (
            adopted_quantity IS NOT NULL
            AND calculation IS NOT NULL
            AND basis_decision_version IS NOT NULL
            AND btrim(coalesce(confirmed_by, '')) <> ''
        )
    )
);

CREATE TRIGGER resource_revisions_immutable
    BEFORE UPDATE OR DELETE ON precon.resource_revisions
    FOR EACH ROW EXECUTE FUNCTION precon.reject_confirmed_revision_change();

ALTER TABLE precon.demand_line_revisions
    ADD COLUMN source_resource_id uuid,
    ADD COLUMN source_resource_revision integer,
    ADD CONSTRAINT demand_line_revisions_source_resource_fkey
        FOREIGN KEY (source_resource_id, source_resource_revision)
        REFERENCES precon.resource_revisions (resource_id, revision);
CREATE INDEX demand_line_revisions_resource ON precon.demand_line_revisions (source_resource_id, source_resource_revision);

ALTER TABLE rfq.package_line_sources ADD COLUMN work_item_ref uuid;

-- +migrate Down
ALTER TABLE rfq.package_line_sources DROP COLUMN work_item_ref;
ALTER TABLE precon.demand_line_revisions
    DROP CONSTRAINT demand_line_revisions_source_resource_fkey,
    DROP COLUMN source_resource_revision,
    DROP COLUMN source_resource_id;
DROP TRIGGER resource_revisions_immutable ON precon.resource_revisions;
DROP TABLE precon.resource_revisions;
DROP TABLE precon.resources;
