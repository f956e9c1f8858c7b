-- Orvu Seed Data v3 — Infrastructure Only
-- Loaded on first run when organizations table is empty.
-- Contains ONLY the app infrastructure: org, users, workflows, severities, categories, labels.
-- Equipment, ontology, issues, FRs, and KB data are loaded via document uploads.

PRAGMA foreign_keys = OFF;

-- Organization
INSERT INTO organizations (id, name, slug, settings, created_at) VALUES
  ('org-1', 'Meridian Semiconductor', 'meridian', '{}', '2026-01-01T00:00:00Z');

-- Teams
INSERT INTO teams (id, org_id, name, access_scope, created_at) VALUES
  ('team-1', 'org-1', 'Etch Equipment Engineering',  'etch',  '2026-01-01T00:00:00Z'),
  ('team-2', 'org-1', 'Litho Equipment Engineering', 'litho', '2026-01-01T00:00:00Z');

-- Users
INSERT INTO users (id, team_id, org_id, name, email, role, created_at) VALUES
  ('user-1', 'team-1', 'org-1', 'Dana Whitfield',  'dana.whitfield@meridian-semi.example',  'admin',    '2026-01-01T00:00:00Z'),
  ('user-2', 'team-1', 'org-1', 'Marco Ruiz',      'marco.ruiz@meridian-semi.example',      'engineer', '2026-01-01T00:00:00Z'),
  ('user-3', 'team-2', 'org-1', 'Priya Raman',     'priya.raman@meridian-semi.example',     'engineer', '2026-01-01T00:00:00Z'),
  ('user-4', 'team-2', 'org-1', 'Tomas Lindqvist', 'tomas.lindqvist@meridian-semi.example', 'viewer',   '2026-01-01T00:00:00Z');

-- Workflow definitions
INSERT INTO workflow_definitions (id, org_id, entity_type, name, description, is_default, created_at) VALUES
  ('wf-simple',    'org-1', 'issue',           'Simple',    '3-step: Open → In Progress → Resolved',  1, '2026-01-01T00:00:00Z'),
  ('wf-standard',  'org-1', 'issue',           'Standard',  '6-step workflow with vendor escalation', 0, '2026-01-01T00:00:00Z'),
  ('wf-fr-simple', 'org-1', 'feature_request', 'FR Simple', 'Draft → Review → Submitted',             1, '2026-01-01T00:00:00Z');

-- Workflow steps
INSERT INTO workflow_steps (id, workflow_id, name, slug, status, color, sort_order, is_initial, is_terminal) VALUES
  -- Simple: Open → In Progress → Resolved
  ('ws-s1',   'wf-simple',    'Open',           'open',           'open',           '#3b82f6', 0, 1, 0),
  ('ws-s2',   'wf-simple',    'In Progress',    'in_progress',    'in_progress',    '#eab308', 1, 0, 0),
  ('ws-s3',   'wf-simple',    'Resolved',       'resolved',       'resolved',       '#22c55e', 2, 0, 1),
  -- Standard: Open → Investigating → Deciding → Implementing / Waiting Vendor → Resolved → Closed
  ('ws-st1',  'wf-standard',  'Open',           'open',           'open',           '#3b82f6', 0, 1, 0),
  ('ws-st2',  'wf-standard',  'Investigating',  'investigating',  'investigating',  '#f97316', 1, 0, 0),
  ('ws-st3',  'wf-standard',  'Deciding',       'deciding',       'deciding',       '#eab308', 2, 0, 0),
  ('ws-st2b', 'wf-standard',  'Implementing',   'implementing',   'implementing',   '#0ea5e9', 3, 0, 0),
  ('ws-st4',  'wf-standard',  'Waiting Vendor', 'waiting_vendor', 'waiting_vendor', '#a855f7', 4, 0, 0),
  ('ws-st5',  'wf-standard',  'Resolved',       'resolved',       'resolved',       '#22c55e', 5, 0, 1),
  ('ws-st6',  'wf-standard',  'Closed',         'closed',         'closed',         '#6b7280', 6, 0, 1),
  -- FR Simple: Draft → In Review → Submitted → Released / Rejected
  ('ws-fr1',  'wf-fr-simple', 'Draft',          'draft',          'draft',          '#6b7280', 0, 1, 0),
  ('ws-fr2',  'wf-fr-simple', 'In Review',      'review',         'review',         '#eab308', 1, 0, 0),
  ('ws-fr3',  'wf-fr-simple', 'Submitted',      'submitted',      'submitted',      '#3b82f6', 2, 0, 0),
  ('ws-fr4',  'wf-fr-simple', 'Released',       'released',       'released',       '#22c55e', 3, 0, 1),
  ('ws-fr5',  'wf-fr-simple', 'Rejected',       'rejected',       'rejected',       '#ef4444', 4, 0, 1);

-- Workflow transitions
INSERT INTO workflow_transitions (id, workflow_id, from_step_id, to_step_id, label) VALUES
  ('wt-s1',   'wf-simple',   'ws-s1',   'ws-s2',   'Start'),
  ('wt-s2',   'wf-simple',   'ws-s2',   'ws-s3',   'Resolve'),
  ('wt-st1',  'wf-standard', 'ws-st1',  'ws-st2',  'Begin Investigation'),
  ('wt-st2',  'wf-standard', 'ws-st2',  'ws-st3',  'Root Cause Found'),
  ('wt-st2b', 'wf-standard', 'ws-st3',  'ws-st2b', 'Begin Implementation'),
  ('wt-st2c', 'wf-standard', 'ws-st2b', 'ws-st5',  'Implementation Complete'),
  ('wt-st3',  'wf-standard', 'ws-st3',  'ws-st4',  'Escalate to Vendor'),
  ('wt-st4',  'wf-standard', 'ws-st3',  'ws-st5',  'Resolve'),
  ('wt-st5',  'wf-standard', 'ws-st4',  'ws-st5',  'Vendor Response'),
  ('wt-st6',  'wf-standard', 'ws-st5',  'ws-st6',  'Close');

-- Severities
INSERT INTO severities (id, org_id, name, level, color, description, sla_hours) VALUES
  ('sev-crit', 'org-1', 'critical', 1, '#ef4444', 'Production line stopped or safety risk',     4),
  ('sev-high', 'org-1', 'high',     2, '#f97316', 'Significant impact, workaround exists',      24),
  ('sev-med',  'org-1', 'medium',   3, '#eab308', 'Limited impact, normal operation continues', 72),
  ('sev-low',  'org-1', 'low',      4, '#6b7280', 'Aesthetic or documentation issue',           168);

-- Categories
INSERT INTO categories (id, org_id, entity_type, name, description, sort_order, created_at) VALUES
  ('cat-defect',  'org-1', 'issue',           'Defect',        'Equipment defect or failure',          0, '2026-01-01T00:00:00Z'),
  ('cat-calib',   'org-1', 'issue',           'Calibration',   'Calibration drift or failure',         1, '2026-01-01T00:00:00Z'),
  ('cat-perf',    'org-1', 'issue',           'Performance',   'Performance degradation',              2, '2026-01-01T00:00:00Z'),
  ('cat-maint',   'org-1', 'issue',           'Maintenance',   'Preventive or corrective maintenance', 3, '2026-01-01T00:00:00Z'),
  ('cat-safety',  'org-1', 'issue',           'Safety',        'Safety-related concern',               4, '2026-01-01T00:00:00Z'),
  ('cat-etch',    'org-1', 'issue',           'Etch',          'Plasma and wet etch equipment',        5, '2026-01-01T00:00:00Z'),
  ('cat-litho',   'org-1', 'issue',           'Lithography',   'Exposure and alignment tools',         6, '2026-01-01T00:00:00Z'),
  ('cat-dep',     'org-1', 'issue',           'Deposition',    'CVD, ALD, PVD equipment',              7, '2026-01-01T00:00:00Z'),
  ('cat-metro',   'org-1', 'issue',           'Metrology',     'CD, overlay, and inspection tools',    8, '2026-01-01T00:00:00Z'),
  ('cat-enhance', 'org-1', 'feature_request', 'Enhancement',   'Improve existing capability',          0, '2026-01-01T00:00:00Z'),
  ('cat-newft',   'org-1', 'feature_request', 'New Feature',   'Request new capability',               1, '2026-01-01T00:00:00Z'),
  ('cat-bugfix',  'org-1', 'feature_request', 'Bug Fix',       'Fix vendor software/firmware bug',     2, '2026-01-01T00:00:00Z'),
  ('cat-docs',    'org-1', 'feature_request', 'Documentation', 'Improve vendor documentation',         3, '2026-01-01T00:00:00Z');

-- Labels
INSERT INTO labels (id, org_id, entity_type, name, color, group_name, created_at) VALUES
  ('lbl-hw',       'org-1', 'issue',           'hardware',         '#7c3aed', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-sw',       'org-1', 'issue',           'software',         '#2563eb', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-calib',    'org-1', 'issue',           'calibration',      '#0891b2', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-pm',       'org-1', 'issue',           'preventive-maint', '#16a34a', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-safety',   'org-1', 'both',            'safety',           '#dc2626', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-yield',    'org-1', 'issue',           'yield-impact',     '#ea580c', 'Priority', '2026-01-01T00:00:00Z'),
  ('lbl-downtime', 'org-1', 'issue',           'downtime',         '#9f1239', 'Status',   '2026-01-01T00:00:00Z'),
  ('lbl-vendor',   'org-1', 'both',            'vendor-action',    '#854d0e', 'Action',   '2026-01-01T00:00:00Z'),
  ('lbl-warranty', 'org-1', 'issue',           'warranty',         '#065f46', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-eol',      'org-1', 'issue',           'end-of-life',      '#374151', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-perf',     'org-1', 'issue',           'performance',      '#1d4ed8', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-edge',     'org-1', 'issue',           'edge-case',        '#64748b', 'Type',     '2026-01-01T00:00:00Z'),
  ('lbl-highimp',  'org-1', 'feature_request', 'high-impact',      '#ef4444', 'Priority', '2026-01-01T00:00:00Z'),
  ('lbl-blocked',  'org-1', 'both',            'blocked',          '#eab308', 'Status',   '2026-01-01T00:00:00Z');

PRAGMA foreign_keys = ON;
